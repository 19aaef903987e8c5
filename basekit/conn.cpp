// Connection: buffered, locked non-blocking socket with framed, line,
// fixed, packet and whole-buffer reads, and service by an FDSet; plain or
// over a TLS session (OpenSSL), whose calls a lock of its own serialises.
// Any thread may use a connection (see conn.h); the FDSet's poller thread
// serves registered ones. OpenSSL allocates its session records itself.
#include "basekit/conn.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/socket.h"
#include "basekit/thread-annotations.h"
#include "basekit/thread.h"
#include "basekit/tls.h"

// The in-lock guards the input side (inbuf, inbufpos, read_eof,
// listening_pollin), the out-lock the output side (outbuf, outbufpos,
// output_buffering, listening_pollout). io_error is set under either lock,
// so it is always accessed atomically. The registration fields change
// only under both locks and are read under either; they are declared
// guarded by the in-lock, and the output side reads `registered` through
// registered_set. When both locks are held the out-lock is taken first.
//
// A TLS connection's session (ssl) is set once, under both locks, before
// the connection speaks; every SSL_* call on it is made under the TLS
// lock, which is taken last, after the in-lock or the out-lock (or both),
// and never held while waiting. tls_read_wants_write and
// tls_write_wants_read are set under the TLS lock and read under any
// lock, so they are accessed atomically.
struct Connection {
    Mutex *inlock GW_ACQUIRED_AFTER(outlock);
    Mutex *outlock GW_ACQUIRED_BEFORE(inlock);
    Mutex *tlslock GW_ACQUIRED_AFTER(inlock, outlock);
    int claimed;
    long claiming_thread;
    int fd;
    int connect_pending;
    Octstr *outbuf GW_GUARDED_BY(outlock);
    long outbufpos GW_GUARDED_BY(outlock);
    int output_buffering GW_GUARDED_BY(outlock);
    Octstr *inbuf GW_GUARDED_BY(inlock);
    long inbufpos GW_GUARDED_BY(inlock);
    int read_eof GW_GUARDED_BY(inlock);
    long bad_frame GW_GUARDED_BY(inlock); // declared length that ended the reading, or 0
    long max_frame GW_GUARDED_BY(inlock); // largest frame body read, 0: no limit
    long read_size GW_GUARDED_BY(inlock); // bytes the next read asks for
    int io_error;
    FDSet *registered GW_GUARDED_BY(inlock);
    conn_callback_t *callback GW_GUARDED_BY(inlock);
    void *callback_data GW_GUARDED_BY(inlock);
    conn_callback_data_destroyer_t *callback_data_destroyer GW_GUARDED_BY(inlock);
    int listening_pollin GW_GUARDED_BY(inlock);
    int listening_pollout GW_GUARDED_BY(outlock);
    int sent_plain GW_GUARDED_BY(outlock); // bytes went out without TLS
    int read_plain GW_GUARDED_BY(inlock);  // bytes or end of file came without TLS
    SSL *ssl;                              // null for a plain connection
    int tls_state GW_GUARDED_BY(tlslock);
    int tls_read_wants_write;
    int tls_write_wants_read;
};

namespace {

// Reads ask for READ_CHUNK bytes; a read that fills its request says the
// socket holds more, and the next asks for twice as much, up to READ_MAX,
// straight into the input buffer. A read that brings less than READ_CHUNK
// goes back to the small reads, which use a stack buffer and so leave a
// quiet connection's input buffer as small as what it holds.
constexpr long READ_CHUNK = 4096;
constexpr long READ_MAX = 32 * 1024;
// What a buffer keeps of its room once it has drained. A buffer grows with
// whatever a burst brings (up to a relay's bound of waiting output, or a
// frame of max-message-size); once no more than this is left in it, the
// rest of its room goes back, so that a quiet connection does not hold the
// largest burst it ever saw. Far above the relays' 16 KB batches and the
// 4 KB reads, so that steady traffic never shrinks and regrows a buffer.
constexpr long BUFFER_KEEP = 64 * 1024;

// What a TLS session has come to (Connection::tls_state).
enum TlsState {
    TLS_GOING = 0,   // set up or handshaken, no failure
    TLS_FAILED = 1,  // a failure, logged or reported: no more SSL calls but SSL_free
    TLS_EOF = 2,     // the peer's close_notify: reads give end of file, writes go on
    TLS_UNCLEAN = 3, // the peer closed without close_notify: reads give end of file
};

// On a claimed connection nothing is locked; only the claimer may use it,
// and it counts as holding both locks, a case the analysis cannot follow.
void lock_in_real(Connection *conn, const char *file, long line, const char *func)
    GW_ACQUIRE(conn->inlock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(conn != NULL);
    if (conn->claimed)
        gw_assert(gwthread_self() == conn->claiming_thread);
    else
        mutex_lock_real(conn->inlock, file, line, func);
}

void lock_out_real(Connection *conn, const char *file, long line, const char *func)
    GW_ACQUIRE(conn->outlock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(conn != NULL);
    if (conn->claimed)
        gw_assert(gwthread_self() == conn->claiming_thread);
    else
        mutex_lock_real(conn->outlock, file, line, func);
}

void unlock_in_real(Connection *conn, const char *file, long line, const char *func)
    GW_RELEASE(conn->inlock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (conn->claimed) {
        gw_assert(gwthread_self() == conn->claiming_thread);
        return;
    }
    if (mutex_unlock_real(conn->inlock, file, line, func) != 0)
        log_panic(0, "%s:%ld: %s: Mutex unlock failed. (Called from %s:%ld:%s.)", __FILE__,
                  (long)__LINE__, __func__, file, line, func);
}

void unlock_out_real(Connection *conn, const char *file, long line, const char *func)
    GW_RELEASE(conn->outlock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (conn->claimed) {
        gw_assert(gwthread_self() == conn->claiming_thread);
        return;
    }
    if (mutex_unlock_real(conn->outlock, file, line, func) != 0)
        log_panic(0, "%s:%ld: %s: Mutex unlock failed. (Called from %s:%ld:%s.)", __FILE__,
                  (long)__LINE__, __func__, file, line, func);
}

void lock_tls(Connection *conn) GW_ACQUIRE(conn->tlslock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (conn->claimed)
        gw_assert(gwthread_self() == conn->claiming_thread);
    else
        mutex_lock(conn->tlslock);
}

void unlock_tls(Connection *conn) GW_RELEASE(conn->tlslock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (conn->claimed)
        return;
    if (mutex_unlock(conn->tlslock) != 0)
        log_panic(0, "%s:%ld: %s: Mutex unlock failed.", __FILE__, (long)__LINE__, __func__);
}

// Holds the TLS lock of a connection for a scope.
class GW_SCOPED_CAPABILITY TlsLock {
public:
    explicit TlsLock(Connection *conn) GW_ACQUIRE(conn->tlslock) : conn_(conn) { lock_tls(conn); }
    ~TlsLock() GW_RELEASE() { unlock_tls(conn_); }
    TlsLock(const TlsLock &) = delete;
    TlsLock &operator=(const TlsLock &) = delete;

private:
    Connection *conn_;
};

// The connection and the place of the operation that locks one of its sides.
struct LockPlace {
    Connection *conn;
    const char *file;
    long line;
    const char *func;
};

// Holds the in-lock of a connection for a scope.
class GW_SCOPED_CAPABILITY InLock {
public:
    InLock(Connection *conn, const char *file = __builtin_FILE(), long line = __builtin_LINE(),
           const char *func = __builtin_FUNCTION()) GW_ACQUIRE(conn->inlock)
        : at_{conn, file, line, func}
    {
        lock_in_real(conn, file, line, func);
    }
    ~InLock() GW_RELEASE() { unlock_in_real(at_.conn, at_.file, at_.line, at_.func); }
    InLock(const InLock &) = delete;
    InLock &operator=(const InLock &) = delete;

private:
    LockPlace at_;
};

// Holds the out-lock of a connection for a scope; release() and acquire()
// let a caller give it up around a wait.
class GW_SCOPED_CAPABILITY OutLock {
public:
    OutLock(Connection *conn, const char *file = __builtin_FILE(), long line = __builtin_LINE(),
            const char *func = __builtin_FUNCTION()) GW_ACQUIRE(conn->outlock)
        : at_{conn, file, line, func}
    {
        lock_out_real(conn, file, line, func);
    }
    ~OutLock() GW_RELEASE() { release(); }
    void acquire() GW_ACQUIRE()
    {
        if (!held_) {
            lock_out_real(at_.conn, at_.file, at_.line, at_.func);
            held_ = true;
        }
    }
    void release() GW_RELEASE()
    {
        if (held_) {
            held_ = false;
            unlock_out_real(at_.conn, at_.file, at_.line, at_.func);
        }
    }
    OutLock(const OutLock &) = delete;
    OutLock &operator=(const OutLock &) = delete;

private:
    LockPlace at_;
    bool held_ = true;
};

void set_io_error(Connection *conn) { std::atomic_ref<int>(conn->io_error).store(1); }
int get_io_error(Connection *conn) { return std::atomic_ref<int>(conn->io_error).load(); }

void set_flag(int &flag, int value) { std::atomic_ref<int>(flag).store(value); }
int get_flag(int &flag) { return std::atomic_ref<int>(flag).load(); }

long unlocked_outbuf_len(Connection *conn) GW_REQUIRES(conn->outlock)
{
    return octstr_len(conn->outbuf) - conn->outbufpos;
}
long unlocked_inbuf_len(Connection *conn) GW_REQUIRES(conn->inlock)
{
    return octstr_len(conn->inbuf) - conn->inbufpos;
}

// ---- TLS reads and writes ---------------------------------------------------
// Each runs under the TLS lock, without waiting (the socket is
// non-blocking), and starts with an empty OpenSSL error queue, so that a
// failure's reason is the call's own.

// What reading a TLS connection gave: bytes, end of file, nothing yet, a
// socket error (errno set, for the caller's line) or a TLS failure (its
// line logged).
constexpr long TLS_READ_EOF = 0;
constexpr long TLS_READ_NONE = -1;
constexpr long TLS_READ_SOCKET_ERROR = -2;
constexpr long TLS_READ_FAILED = -3;

// The reader for octstr_append_from_reader: one SSL_read_ex.
struct TlsReader {
    SSL *ssl;
    int ok;
};

long tls_read_into(void *arg, char *buf, long max)
{
    TlsReader *r = static_cast<TlsReader *>(arg);
    size_t n = 0;
    r->ok = SSL_read_ex(r->ssl, buf, (size_t)max, &n);
    return r->ok == 1 ? (long)n : 0;
}

// Whether the error at the front of the queue is OpenSSL's `reason`.
bool ssl_reason_is(unsigned long e, int reason)
{
    return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == reason;
}

// After a read that failed with `kind`: what it means, with the state and
// flags set and a TLS failure's line logged.
long tls_read_failed(Connection *conn, int kind) GW_REQUIRES(conn->tlslock)
{
    int err = errno;
    unsigned long e = ERR_peek_error();
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        return TLS_READ_NONE;
    case SSL_ERROR_WANT_WRITE:
        set_flag(conn->tls_read_wants_write, 1);
        return TLS_READ_NONE;
    case SSL_ERROR_ZERO_RETURN:
        conn->tls_state = TLS_EOF;
        return TLS_READ_EOF;
    default:
        break;
    }
    if ((kind == SSL_ERROR_SYSCALL && e == 0 && err == 0) ||
        ssl_reason_is(e, SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // A close without close_notify: end of file, as on plain TCP.
        ERR_clear_error();
        conn->tls_state = TLS_UNCLEAN;
        return TLS_READ_EOF;
    }
    conn->tls_state = TLS_FAILED;
    if (kind == SSL_ERROR_SYSCALL && e == 0) {
        errno = err;
        return TLS_READ_SOCKET_ERROR;
    }
    Octstr *why = tls_session_failure(conn->ssl, 0);
    log_error(0, "Error reading from fd %d: TLS: %s", conn->fd, octstr_get_cstr(why));
    octstr_destroy(why);
    return TLS_READ_FAILED;
}

// One SSL_read of up to `want` bytes into the input buffer (through a
// stack buffer when `small`, else straight into it), then the rest of
// what the session has decrypted, so that nothing readable is left inside
// it: the socket's readability alone says whether there is more to read.
// The count (positive), or one of TLS_READ_*.
long unlocked_tls_read(Connection *conn, long want, bool small) GW_REQUIRES(conn->inlock)
{
    TlsLock tls(conn);
    if (conn->tls_state == TLS_EOF || conn->tls_state == TLS_UNCLEAN)
        return TLS_READ_EOF;
    if (conn->tls_state == TLS_FAILED)
        return TLS_READ_NONE; // reported when it happened
    ERR_clear_error();
    errno = 0;
    TlsReader r = {conn->ssl, 0};
    long total;
    if (small) {
        char buf[READ_CHUNK];
        total = tls_read_into(&r, buf, want < READ_CHUNK ? want : READ_CHUNK);
        if (total > 0)
            octstr_append_data(conn->inbuf, buf, total);
    } else {
        total = octstr_append_from_reader(conn->inbuf, tls_read_into, &r, want);
    }
    if (r.ok != 1)
        return tls_read_failed(conn, SSL_get_error(conn->ssl, 0));
    set_flag(conn->tls_read_wants_write, 0);
    for (int pending; (pending = SSL_pending(conn->ssl)) > 0;) {
        long more = octstr_append_from_reader(conn->inbuf, tls_read_into, &r, pending);
        if (r.ok != 1)
            break; // not expected of decrypted bytes; the next read meets it
        total += more;
    }
    return total;
}

// Writes of the pending output through SSL_write while the socket takes
// them. The count taken, 0 when the socket takes nothing now, -1 after a
// failure's line (the state is then failed).
long unlocked_tls_write(Connection *conn) GW_REQUIRES(conn->outlock)
{
    long pending = unlocked_outbuf_len(conn);
    if (pending == 0)
        return 0;
    TlsLock tls(conn);
    if (conn->tls_state == TLS_FAILED || conn->tls_state == TLS_UNCLEAN) {
        if (conn->tls_state == TLS_UNCLEAN)
            log_error(0, "Error writing %ld octets to fd %d: TLS: the peer has closed the session",
                      pending, conn->fd);
        conn->tls_state = TLS_FAILED;
        return -1;
    }
    const char *data = octstr_get_cstr(conn->outbuf) + conn->outbufpos;
    long taken = 0;
    while (taken < pending) {
        ERR_clear_error();
        errno = 0;
        long chunk = pending - taken < INT_MAX ? pending - taken : INT_MAX;
        size_t n = 0;
        if (SSL_write_ex(conn->ssl, data + taken, (size_t)chunk, &n) == 1) {
            taken += (long)n;
            set_flag(conn->tls_write_wants_read, 0);
            continue;
        }
        int kind = SSL_get_error(conn->ssl, 0);
        if (kind == SSL_ERROR_WANT_WRITE)
            break;
        if (kind == SSL_ERROR_WANT_READ) {
            set_flag(conn->tls_write_wants_read, 1);
            break;
        }
        Octstr *why = tls_session_failure(conn->ssl, 0);
        log_error(0, "Error writing %ld octets to fd %d: TLS: %s", pending - taken, conn->fd,
                  octstr_get_cstr(why));
        octstr_destroy(why);
        conn->tls_state = TLS_FAILED;
        return -1;
    }
    return taken;
}

// The set the connection is registered with, read on the output side: the
// registration changes only under both locks, so the out-lock alone keeps
// it stable, a rule the analysis cannot state.
FDSet *registered_set(Connection *conn) GW_REQUIRES(conn->outlock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    return conn->registered;
}

void unlocked_register_pollin(Connection *conn, int onoff) GW_REQUIRES(conn->inlock)
{
    gw_assert(conn->registered);
    if (onoff && !conn->listening_pollin) {
        conn->listening_pollin = 1;
        fdset_listen(conn->registered, conn->fd, POLLIN, POLLIN);
    } else if (!onoff && conn->listening_pollin) {
        conn->listening_pollin = 0;
        fdset_listen(conn->registered, conn->fd, POLLIN, 0);
    }
}

void unlocked_register_pollout(Connection *conn, int onoff) GW_REQUIRES(conn->outlock)
{
    FDSet *set = registered_set(conn);
    gw_assert(set);
    if (onoff && !conn->listening_pollout) {
        conn->listening_pollout = 1;
        fdset_listen(set, conn->fd, POLLOUT, POLLOUT);
    } else if (!onoff && conn->listening_pollout) {
        conn->listening_pollout = 0;
        fdset_listen(set, conn->fd, POLLOUT, 0);
    }
}

// One write of the pending output. The count sent, or -1 on failure (the
// error flag is set; octstr_write_data has logged it). A connection that
// has failed before is not written again: its failure was logged once.
long unlocked_write_some(Connection *conn) GW_REQUIRES(conn->outlock)
{
    if (get_io_error(conn))
        return -1;
    long sent = conn->ssl != nullptr ? unlocked_tls_write(conn)
                                     : octstr_write_data(conn->outbuf, conn->fd, conn->outbufpos);
    if (sent < 0) {
        set_io_error(conn);
        return -1;
    }
    if (sent > 0 && conn->ssl == nullptr)
        conn->sent_plain = 1;

    conn->outbufpos += sent;
    // Sent bytes go only once they make up more than half the buffer.
    if (2 * conn->outbufpos > octstr_len(conn->outbuf)) {
        octstr_delete(conn->outbuf, 0, conn->outbufpos);
        conn->outbufpos = 0;
        if (octstr_len(conn->outbuf) <= BUFFER_KEEP)
            octstr_shrink(conn->outbuf, BUFFER_KEEP);
    }

    if (registered_set(conn))
        unlocked_register_pollout(conn, unlocked_outbuf_len(conn) > 0 ||
                                            get_flag(conn->tls_read_wants_write));

    return sent;
}

// The end of every write: 0 when nothing is pending, 1 when output stays
// buffered (below the threshold, or the socket did not take it all), -1 on
// failure.
int unlocked_write_if_due(Connection *conn) GW_REQUIRES(conn->outlock)
{
    long pending = unlocked_outbuf_len(conn);
    if (pending == 0)
        return 0;
    if (pending < conn->output_buffering)
        return 1;
    if (unlocked_write_some(conn) < 0)
        return -1;
    return unlocked_outbuf_len(conn) > 0 ? 1 : 0;
}

// One read into the input buffer (of read_size bytes, or of the room the
// buffer has when that is more, up to BUFFER_KEEP), after dropping the
// consumed bytes; none after a framing error. The count read, 0 at end of
// file, -1 for nothing read (nothing there yet, or a failure).
long unlocked_read_some(Connection *conn) GW_REQUIRES(conn->inlock)
{
    if (conn->bad_frame != 0)
        return -1;
    if (conn->inbufpos > 0) {
        octstr_delete(conn->inbuf, 0, conn->inbufpos);
        conn->inbufpos = 0;
        if (octstr_len(conn->inbuf) <= BUFFER_KEEP)
            octstr_shrink(conn->inbuf, BUFFER_KEEP);
    }

    long want = conn->read_size;
    ssize_t len;
    if (conn->ssl != nullptr) {
        len = unlocked_tls_read(conn, want, want <= READ_CHUNK);
        if (len == TLS_READ_NONE) {
            len = -1;
            errno = EAGAIN;
        } else if (len == TLS_READ_FAILED) {
            set_io_error(conn);
            if (conn->registered)
                unlocked_register_pollin(conn, 0);
            return -1;
        } else if (len == TLS_READ_SOCKET_ERROR) {
            len = -1;
        }
    } else if (want <= READ_CHUNK) {
        char buf[READ_CHUNK];
        len = read(conn->fd, buf, sizeof buf);
        if (len > 0)
            octstr_append_data(conn->inbuf, buf, (long)len);
    } else {
        long room = octstr_capacity(conn->inbuf) - octstr_len(conn->inbuf) - 1;
        if (room > want)
            want = room < BUFFER_KEEP ? room : BUFFER_KEEP;
        len = octstr_append_from_fd(conn->inbuf, conn->fd, want);
    }
    if (len >= 0 && conn->ssl == nullptr)
        conn->read_plain = 1;
    if (len > 0) {
        if (len >= want && conn->read_size < READ_MAX)
            conn->read_size *= 2;
        else if (len < READ_CHUNK)
            conn->read_size = READ_CHUNK;
    } else if (len == 0) {
        conn->read_eof = 1;
        if (conn->registered)
            unlocked_register_pollin(conn, 0);
    } else {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
            return -1;
        log_error(err, "Error reading from fd %d:", conn->fd);
        set_io_error(conn);
        if (conn->registered)
            unlocked_register_pollin(conn, 0);
        return -1;
    }
    return (long)len;
}

// Ends the reading after a framing error: the buffered input goes, the
// error flag is set and the socket is not read again.
void unlocked_end_reading(Connection *conn, long declared) GW_REQUIRES(conn->inlock)
{
    conn->bad_frame = declared;
    octstr_delete(conn->inbuf, 0, octstr_len(conn->inbuf));
    octstr_shrink(conn->inbuf, 0);
    conn->inbufpos = 0;
    set_io_error(conn);
    if (conn->registered)
        unlocked_register_pollin(conn, 0);
}

// Passes over `length` bytes of available input.
void unlocked_skip(Connection *conn, long length) GW_REQUIRES(conn->inlock)
{
    gw_assert(unlocked_inbuf_len(conn) >= length);
    conn->inbufpos += length;
    // A buffer that a large unit made large gives its room back as soon as
    // it is all taken, not only at the next read, which an idle peer may
    // never cause.
    if (conn->inbufpos == octstr_len(conn->inbuf) && octstr_capacity(conn->inbuf) > BUFFER_KEEP) {
        octstr_delete(conn->inbuf, 0, conn->inbufpos);
        conn->inbufpos = 0;
        octstr_shrink(conn->inbuf, BUFFER_KEEP);
    }
}

// Takes `length` bytes of available input.
Octstr *unlocked_get(Connection *conn, long length) GW_REQUIRES(conn->inlock)
{
    gw_assert(unlocked_inbuf_len(conn) >= length);
    Octstr *result = octstr_copy(conn->inbuf, conn->inbufpos, length);
    unlocked_skip(conn, length);
    return result;
}

// The signed 32-bit big-endian number at `p`.
long decode_length(const unsigned char *p)
{
    uint32_t value = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    return (long)(int32_t)value;
}

// The available input as bytes.
const unsigned char *unlocked_input(Connection *conn) GW_REQUIRES(conn->inlock)
{
    return reinterpret_cast<const unsigned char *>(octstr_get_cstr(conn->inbuf)) + conn->inbufpos;
}

// Ends the reading when the frame whose prefix starts the available input
// declares a length that is negative (with its line) or above the limit;
// true when it did.
bool unlocked_refuse_frame(Connection *conn, long length) GW_REQUIRES(conn->inlock)
{
    if (length < 0) {
        // A damaged prefix: nothing behind it can be trusted, and skipping
        // it would let a stream of them flood the log.
        log_error(0, "conn_read_withlen: got negative length %ld, not reading further", length);
        unlocked_end_reading(conn, length);
        return true;
    }
    if (conn->max_frame > 0 && length > conn->max_frame) {
        unlocked_end_reading(conn, length);
        return true;
    }
    return false;
}

// The owner's callback and argument, read under the in-lock (they change
// only under both locks), then called without a lock.
void call_owner(Connection *conn) GW_EXCLUDES(conn->inlock, conn->outlock)
{
    conn_callback_t *callback;
    void *data;
    {
        InLock in(conn);
        callback = conn->callback;
        data = conn->callback_data;
    }
    if (callback != nullptr)
        callback(conn, data);
}

void poll_callback(int fd, int revents, void *data)
{
    Connection *conn = static_cast<Connection *>(data);
    if (conn == nullptr) {
        log_error(0, "poll_callback called with NULL connection.");
        return;
    }
    if (conn->fd != fd) {
        log_error(0, "poll_callback called on wrong connection.");
        return;
    }

    // The owner completes the connect with conn_finish_connect.
    if (conn->connect_pending) {
        call_owner(conn);
        return;
    }

    bool do_callback = false;

    if (revents & (POLLERR | POLLHUP)) {
        OutLock out(conn);
        InLock in(conn);
        if (conn->registered) {
            unlocked_register_pollin(conn, 0);
            unlocked_register_pollout(conn, 0);
        }
        set_io_error(conn);
        do_callback = true;
    }

    if (revents & POLLOUT) {
        OutLock out(conn);
        unlocked_write_some(conn);
        if (unlocked_outbuf_len(conn) == 0)
            do_callback = true;
    }

    // A TLS read that wanted a write is retried once the socket is
    // writable, a write that wanted a read once it is readable.
    if ((revents & POLLIN) || ((revents & POLLOUT) && get_flag(conn->tls_read_wants_write))) {
        InLock in(conn);
        unlocked_read_some(conn);
        do_callback = true;
    }

    if ((revents & POLLIN) && get_flag(conn->tls_write_wants_read)) {
        OutLock out(conn);
        unlocked_write_some(conn);
    } else if (get_flag(conn->tls_read_wants_write)) {
        OutLock out(conn);
        if (registered_set(conn))
            unlocked_register_pollout(conn, 1);
    }

    if (do_callback)
        call_owner(conn);
}

// Hands `text` to the caller, or drops it when the caller wants no reason.
void give_reason(Octstr **reason, Octstr *text)
{
    if (reason)
        *reason = text;
    else
        octstr_destroy(text);
}

// The reason a handshake that returned `ret` with the error `kind`
// failed: the peer closing or not speaking TLS in words of their own, any
// other failure as tls_session_failure says it.
Octstr *handshake_failure(SSL *ssl, int ret, int kind)
{
    int err = errno;
    unsigned long e = ERR_peek_error();
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
        if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && e == 0 && err == 0) ||
            ssl_reason_is(e, SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            ERR_clear_error();
            return octstr_create("the peer closed the connection during the TLS handshake");
        }
        if (kind == SSL_ERROR_SYSCALL && e == 0 && (err == ECONNRESET || err == EPIPE)) {
            return octstr_format("the peer closed the connection during the TLS handshake (%s)",
                                 std::strerror(err));
        }
        // What OpenSSL makes of the first bytes of a plain protocol: no
        // record version, or an HTTP request or proxy request line.
        if (ssl_reason_is(e, SSL_R_WRONG_VERSION_NUMBER) || ssl_reason_is(e, SSL_R_HTTP_REQUEST) ||
            ssl_reason_is(e, SSL_R_HTTPS_PROXY_REQUEST)) {
            ERR_clear_error();
            return octstr_create("the peer does not speak TLS");
        }
    }
    errno = err;
    return tls_session_failure(ssl, ret);
}

} // namespace

// ---- Opening and ending -------------------------------------------------

// The new connection is not shared yet, so its fields are set without locks.
Connection *conn_wrap_fd(int fd) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (socket_set_blocking(fd, 0) < 0)
        return nullptr;

    Connection *conn = gw_new(Connection);
    conn->inlock = mutex_create();
    conn->outlock = mutex_create();
    conn->claimed = 0;
    conn->claiming_thread = -1;
    conn->fd = fd;
    conn->connect_pending = 0;
    conn->outbuf = octstr_create("");
    conn->outbufpos = 0;
    conn->output_buffering = 0;
    conn->inbuf = octstr_create("");
    conn->inbufpos = 0;
    conn->read_eof = 0;
    conn->bad_frame = 0;
    conn->max_frame = 0;
    conn->read_size = READ_CHUNK;
    conn->io_error = 0;
    conn->registered = nullptr;
    conn->callback = nullptr;
    conn->callback_data = nullptr;
    conn->callback_data_destroyer = nullptr;
    conn->listening_pollin = 0;
    conn->listening_pollout = 0;
    conn->tlslock = mutex_create();
    conn->sent_plain = 0;
    conn->read_plain = 0;
    conn->ssl = nullptr;
    conn->tls_state = TLS_GOING;
    conn->tls_read_wants_write = 0;
    conn->tls_write_wants_read = 0;
    return conn;
}

Connection *conn_open_tcp_with_port(Octstr *host, int port, int our_port, Octstr *our_host)
{
    gw_assert(host != NULL);
    int fd = tcpip_connect_to_server_with_port(octstr_get_cstr(host), port, our_port,
                                               our_host ? octstr_get_cstr(our_host) : nullptr);
    if (fd < 0)
        return nullptr;
    Connection *conn = conn_wrap_fd(fd);
    if (conn == nullptr)
        close(fd);
    return conn;
}

Connection *conn_open_tcp(Octstr *host, int port, Octstr *our_host)
{
    return conn_open_tcp_with_port(host, port, 0, our_host);
}

Connection *conn_open_tcp_nb_with_port(Octstr *host, int port, int our_port, Octstr *our_host)
{
    gw_assert(host != NULL);
    int in_progress = 0;
    int fd = tcpip_connect_nb_to_server_with_port(octstr_get_cstr(host), port, our_port,
                                                  our_host ? octstr_get_cstr(our_host) : nullptr,
                                                  &in_progress);
    if (fd < 0)
        return nullptr;
    Connection *conn = conn_wrap_fd(fd);
    if (conn == nullptr) {
        close(fd);
        return nullptr;
    }
    if (in_progress)
        conn->connect_pending = 1;
    return conn;
}

Connection *conn_open_tcp_nb(Octstr *host, int port, Octstr *our_host)
{
    return conn_open_tcp_nb_with_port(host, port, 0, our_host);
}

// The caller is the last user (see the header), so nothing is locked.
void conn_destroy(Connection *conn) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (conn == nullptr)
        return;

    if (conn->registered) {
        fdset_unregister(conn->registered, conn->fd);
        if (conn->callback_data_destroyer != nullptr && conn->callback_data != nullptr)
            conn->callback_data_destroyer(conn->callback_data);
        conn->registered = nullptr;
    }

    if (conn->fd >= 0) {
        // One last attempt, without waiting; what the socket refuses is lost.
        // A connection that failed has reported it once already.
        if (!get_io_error(conn))
            unlocked_write_if_due(conn);
        if (conn->ssl != nullptr) {
            // The peer is told of the end unless the session failed; its
            // answer is not waited for.
            if (conn->tls_state != TLS_FAILED && conn->tls_state != TLS_UNCLEAN &&
                SSL_is_init_finished(conn->ssl)) {
                ERR_clear_error();
                SSL_shutdown(conn->ssl);
                ERR_clear_error();
            }
            SSL_free(conn->ssl);
            conn->ssl = nullptr;
        }
        if (close(conn->fd) < 0)
            log_error(errno, "conn_destroy: error on close");
        conn->fd = -1;
    }

    octstr_destroy(conn->outbuf);
    octstr_destroy(conn->inbuf);
    if (conn->ssl != nullptr)
        SSL_free(conn->ssl); // a socket closed before
    mutex_destroy(conn->inlock);
    mutex_destroy(conn->outlock);
    mutex_destroy(conn->tlslock);
    gw_free(conn);
}

void conn_claim(Connection *conn)
{
    gw_assert(conn != NULL);
    if (conn->claimed)
        log_panic(0, "Connection is being claimed twice!");
    conn->claimed = 1;
    conn->claiming_thread = gwthread_self();
}

// ---- Writing --------------------------------------------------------------

int conn_write(Connection *conn, const Octstr *data)
{
    OutLock out(conn);
    octstr_append(conn->outbuf, data);
    return unlocked_write_if_due(conn);
}

int conn_write_data(Connection *conn, const char *data, long length)
{
    OutLock out(conn);
    octstr_append_data(conn->outbuf, data, length);
    return unlocked_write_if_due(conn);
}

int conn_write_withlen(Connection *conn, const Octstr *data)
{
    long length = octstr_len(data);
    unsigned char prefix[4] = {
        (unsigned char)((length >> 24) & 0xff),
        (unsigned char)((length >> 16) & 0xff),
        (unsigned char)((length >> 8) & 0xff),
        (unsigned char)(length & 0xff),
    };

    OutLock out(conn);
    octstr_append_data(conn->outbuf, reinterpret_cast<const char *>(prefix), 4);
    octstr_append(conn->outbuf, data);
    return unlocked_write_if_due(conn);
}

int conn_flush(Connection *conn)
{
    OutLock out(conn);
    if (unlocked_write_some(conn) < 0)
        return -1;

    while (unlocked_outbuf_len(conn) != 0) {
        int fd = conn->fd;
        // A TLS write that wants a read goes on once the socket is readable.
        int events = get_flag(conn->tls_write_wants_read) ? POLLOUT | POLLIN : POLLOUT;
        out.release();

        int revents = gwthread_pollfd(fd, events, -1.0);
        if (revents < 0) {
            if (errno == EINTR)
                return 1;
            log_error(0, "conn_flush: poll failed on fd %d:", fd);
            return -1;
        }
        if (revents == 0)
            return 1;
        if (revents & POLLNVAL) {
            log_error(0, "conn_flush: fd %d not open.", fd);
            return -1;
        }

        out.acquire();
        if (revents & (POLLOUT | POLLIN | POLLERR | POLLHUP)) {
            if (unlocked_write_some(conn) < 0)
                return -1;
        }
    }
    return 0;
}

int conn_write_pending(Connection *conn)
{
    OutLock out(conn);
    if (unlocked_outbuf_len(conn) == 0)
        return 0;
    if (unlocked_write_some(conn) < 0)
        return -1;
    return unlocked_outbuf_len(conn) > 0 ? 1 : 0;
}

void conn_set_output_buffering(Connection *conn, int size)
{
    OutLock out(conn);
    conn->output_buffering = size;
    unlocked_write_if_due(conn);
}

// ---- Reading --------------------------------------------------------------

Octstr *conn_read_withlen(Connection *conn)
{
    InLock in(conn);
    if (conn->bad_frame != 0)
        return nullptr;
    bool filled = false;
    for (;;) {
        long available = unlocked_inbuf_len(conn);
        if (available >= 4) {
            long length = decode_length(unlocked_input(conn));
            if (unlocked_refuse_frame(conn, length))
                return nullptr;
            if (available - 4 >= length) {
                conn->inbufpos += 4;
                return unlocked_get(conn, length);
            }
        }
        if (filled)
            return nullptr;
        unlocked_read_some(conn);
        filled = true;
    }
}

long conn_frames_view(Connection *conn, ConnFrames *view)
{
    InLock in(conn);
    view->data = nullptr;
    view->length = 0;
    if (conn->bad_frame != 0)
        return 0;
    bool filled = false;
    for (;;) {
        const unsigned char *data = unlocked_input(conn);
        long available = unlocked_inbuf_len(conn);
        long pos = 0;
        long frames = 0;
        while (available - pos >= 4) {
            long length = decode_length(data + pos);
            if (length < 0 || (conn->max_frame > 0 && length > conn->max_frame)) {
                // A refused frame behind whole ones is met once they are
                // consumed, so that they are not lost with it.
                if (frames == 0 && unlocked_refuse_frame(conn, length))
                    return 0;
                break;
            }
            if (available - pos - 4 < length)
                break;
            pos += 4 + length;
            frames++;
        }
        if (frames > 0) {
            view->data = reinterpret_cast<const char *>(data);
            view->length = pos;
            return frames;
        }
        if (filled)
            return 0;
        unlocked_read_some(conn);
        filled = true;
    }
}

void conn_consume(Connection *conn, long bytes)
{
    InLock in(conn);
    unlocked_skip(conn, bytes);
}

long conn_bad_frame(Connection *conn)
{
    InLock in(conn);
    return conn->bad_frame;
}

void conn_set_max_frame(Connection *conn, long bytes)
{
    InLock in(conn);
    conn->max_frame = bytes > 0 ? bytes : 0;
}

Octstr *conn_read_line(Connection *conn)
{
    InLock in(conn);
    long pos = octstr_search_char(conn->inbuf, '\n', conn->inbufpos);
    if (pos < 0) {
        unlocked_read_some(conn);
        pos = octstr_search_char(conn->inbuf, '\n', conn->inbufpos);
        if (pos < 0)
            return nullptr;
    }

    Octstr *line = unlocked_get(conn, pos - conn->inbufpos);
    conn->inbufpos++; // the line feed
    long len = octstr_len(line);
    if (len > 0 && octstr_get_char(line, len - 1) == '\r')
        octstr_truncate(line, len - 1);
    return line;
}

Octstr *conn_read_fixed(Connection *conn, long length)
{
    if (length <= 0)
        return nullptr;

    InLock in(conn);
    if (unlocked_inbuf_len(conn) < length) {
        unlocked_read_some(conn);
        if (unlocked_inbuf_len(conn) < length)
            return nullptr;
    }
    return unlocked_get(conn, length);
}

Octstr *conn_read_everything(Connection *conn)
{
    InLock in(conn);
    if (unlocked_inbuf_len(conn) == 0) {
        unlocked_read_some(conn);
        if (unlocked_inbuf_len(conn) == 0)
            return nullptr;
    }
    return unlocked_get(conn, unlocked_inbuf_len(conn));
}

Octstr *conn_read_packet(Connection *conn, int startmark, int endmark)
{
    InLock in(conn);
    for (int attempt = 0;; attempt++) {
        long startpos = conn->inbufpos;
        bool have_start = true;
        if (startmark >= 0) {
            startpos = octstr_search_char(conn->inbuf, startmark, conn->inbufpos);
            if (startpos < 0) {
                // Nothing before a start mark can belong to a packet.
                conn->inbufpos = octstr_len(conn->inbuf);
                have_start = false;
            } else {
                conn->inbufpos = startpos;
            }
        }
        if (have_start) {
            long endpos = octstr_search_char(conn->inbuf, endmark, startpos);
            if (endpos >= 0)
                return unlocked_get(conn, endpos - startpos + 1);
        }
        if (attempt > 0)
            return nullptr;
        unlocked_read_some(conn);
    }
}

// ---- State and waiting ----------------------------------------------------

int conn_wait(Connection *conn, double seconds)
{
    int fd;
    int events = 0;
    {
        OutLock out(conn);
        long sent = unlocked_write_some(conn);
        if (sent < 0)
            return -1;
        if (sent > 0)
            return 0; // sending was the activity
        fd = conn->fd;
        if (unlocked_outbuf_len(conn) > 0 || get_flag(conn->tls_read_wants_write))
            events |= POLLOUT;
    }
    {
        // At end of file or after an error, input is not waited for while
        // output is pending; with nothing to send the socket's readability
        // (reported at once) is still what ends the wait.
        InLock in(conn);
        if (!((conn->read_eof || get_io_error(conn)) && (events & POLLOUT)) ||
            get_flag(conn->tls_write_wants_read))
            events |= POLLIN;
    }

    int revents = gwthread_pollfd(fd, events, seconds);
    if (revents < 0) {
        if (errno == EINTR)
            return 0;
        log_error(0, "conn_wait: poll failed on fd %d:", fd);
        return -1;
    }
    if (revents == 0)
        return 1;
    if (revents & POLLNVAL) {
        log_error(0, "conn_wait: fd %d not open.", fd);
        return -1;
    }
    if (revents & (POLLERR | POLLHUP)) {
        // Records the end of file or the error; the last bytes stay
        // buffered. A TLS session gives them a record at a time: it is
        // read until it ends.
        InLock in(conn);
        while (unlocked_read_some(conn) > 0 && conn->ssl != nullptr) {
        }
        return -1;
    }
    if (revents & POLLOUT) {
        OutLock out(conn);
        unlocked_write_some(conn);
    }
    if ((revents & POLLIN) || ((revents & POLLOUT) && get_flag(conn->tls_read_wants_write))) {
        InLock in(conn);
        unlocked_read_some(conn);
    }
    if ((revents & POLLIN) && get_flag(conn->tls_write_wants_read)) {
        OutLock out(conn);
        unlocked_write_some(conn);
    }
    return 0;
}

int conn_eof(Connection *conn)
{
    InLock in(conn);
    return conn->read_eof;
}

int conn_error(Connection *conn)
{
    OutLock out(conn);
    InLock in(conn);
    return get_io_error(conn);
}

long conn_outbuf_len(Connection *conn)
{
    OutLock out(conn);
    return unlocked_outbuf_len(conn);
}

long conn_inbuf_len(Connection *conn)
{
    InLock in(conn);
    return unlocked_inbuf_len(conn);
}

long conn_outbuf_capacity(Connection *conn)
{
    OutLock out(conn);
    return octstr_capacity(conn->outbuf);
}

long conn_inbuf_capacity(Connection *conn)
{
    InLock in(conn);
    return octstr_capacity(conn->inbuf);
}

int conn_register_real(Connection *conn, FDSet *fdset, conn_callback_t *callback, void *data,
                       conn_callback_data_destroyer_t *destroyer)
{
    gw_assert(conn != NULL);
    gw_assert(fdset != NULL);
    if (conn->fd < 0)
        return -1;

    void *old_data = nullptr;
    conn_callback_data_destroyer_t *old_destroyer = nullptr;
    int result = 0;
    {
        OutLock out(conn);
        InLock in(conn);
        if (conn->registered == fdset) {
            if (conn->callback_data != data) {
                old_data = conn->callback_data;
                old_destroyer = conn->callback_data_destroyer;
            }
            conn->callback = callback;
            conn->callback_data = data;
            conn->callback_data_destroyer = destroyer;
        } else if (conn->registered != nullptr) {
            result = -1;
        } else {
            int events = 0;
            if (conn->connect_pending) {
                events = POLLIN | POLLOUT;
            } else {
                if (!conn->read_eof && !get_io_error(conn))
                    events |= POLLIN;
                if (unlocked_outbuf_len(conn) > 0)
                    events |= POLLOUT;
            }
            conn->registered = fdset;
            conn->callback = callback;
            conn->callback_data = data;
            conn->callback_data_destroyer = destroyer;
            conn->listening_pollin = (events & POLLIN) != 0;
            conn->listening_pollout = (events & POLLOUT) != 0;
            fdset_register(fdset, conn->fd, events, poll_callback, conn);
        }
    }
    // Outside the locks, so that the destroyer may use the connection.
    if (old_destroyer != nullptr && old_data != nullptr)
        old_destroyer(old_data);
    return result;
}

void conn_unregister(Connection *conn)
{
    gw_assert(conn != NULL);
    if (conn->fd < 0)
        return;

    FDSet *set;
    void *data;
    conn_callback_data_destroyer_t *destroyer;
    {
        OutLock out(conn);
        InLock in(conn);
        set = conn->registered;
        data = conn->callback_data;
        destroyer = conn->callback_data_destroyer;
        conn->registered = nullptr;
        conn->callback = nullptr;
        conn->callback_data = nullptr;
        conn->callback_data_destroyer = nullptr;
        conn->listening_pollin = 0;
        conn->listening_pollout = 0;
    }

    // The poller thread may be waiting for this connection's locks in
    // poll_callback, so the set is told only after they are released.
    if (set != nullptr) {
        fdset_unregister(set, conn->fd);
        if (destroyer != nullptr && data != nullptr)
            destroyer(data);
    }
}

int conn_check_connected(Connection *conn)
{
    gw_assert(conn != NULL);
    return conn->connect_pending ? -1 : 0;
}

int conn_finish_connect(Connection *conn)
{
    gw_assert(conn != NULL);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        log_error(errno, "conn_finish_connect: cannot read the state of fd %d:", conn->fd);
        return -1;
    }
    if (err != 0) {
        log_error(err, "conn_finish_connect: connect on fd %d failed:", conn->fd);
        return -1;
    }
    conn->connect_pending = 0;
    return 0;
}

int conn_descriptor(Connection *conn)
{
    if (conn == nullptr)
        return 0;
    return conn->fd;
}

// ---- TLS ------------------------------------------------------------------

void conn_config_ssl(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // OpenSSL keeps state per thread (its error queue, its random
        // generators), freed by the platform thread's end, after a join has
        // returned; each thread frees it itself before its joiners are told,
        // so that a process that joins its threads and ends leaks nothing.
        gwthread_at_thread_end([] { OPENSSL_thread_stop(); });
        log_info(0, "SSL initialized: %s", OpenSSL_version(OPENSSL_VERSION));
    });
}

int conn_start_tls(Connection *conn, TlsContext *ctx, const Octstr *host_to_verify, Octstr **reason)
{
    gw_assert(conn != NULL);
    gw_assert(ctx != NULL);
    OutLock out(conn);
    InLock in(conn);
    const char *refusal = nullptr;
    if (conn->ssl != nullptr)
        refusal = "the connection speaks TLS already";
    else if (conn->fd < 0)
        refusal = "the connection is closed";
    else if (conn->connect_pending)
        refusal = "the connection is not connected yet";
    else if (conn->sent_plain || conn->read_plain || octstr_len(conn->outbuf) > 0 ||
             octstr_len(conn->inbuf) > 0 || conn->read_eof || get_io_error(conn))
        refusal = "the connection has carried bytes without TLS";
    if (refusal != nullptr) {
        give_reason(reason, octstr_create(refusal));
        return -1;
    }
    SSL *ssl = tls_new_session(ctx, conn->fd, host_to_verify, reason);
    if (ssl == nullptr)
        return -1;
    // Records go out as SSL_write makes them, Nagle's algorithm off: the
    // output buffer already coalesces small writes, and a small record
    // held behind an unacknowledged one (the session tickets after the
    // handshake) would wait for the peer's delayed acknowledgement. Not a
    // TCP socket (a socket pair): nothing to turn off.
    int one = 1;
    setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TlsLock tls(conn);
    conn->ssl = ssl;
    conn->tls_state = TLS_GOING;
    return 0;
}

int conn_tls_handshake(Connection *conn, double seconds, Octstr **reason)
{
    gw_assert(conn != NULL);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto fail = [&](Octstr *why) {
        set_io_error(conn);
        give_reason(reason, why);
        return -1;
    };
    for (;;) {
        int fd;
        int events;
        {
            OutLock out(conn);
            InLock in(conn);
            if (conn->ssl == nullptr) {
                give_reason(reason, octstr_create("the connection does not speak TLS"));
                return -1;
            }
            TlsLock tls(conn);
            if (SSL_is_init_finished(conn->ssl))
                return 0;
            if (conn->tls_state != TLS_GOING)
                return fail(octstr_create("the TLS session has ended"));
            ERR_clear_error();
            errno = 0;
            int ret = SSL_do_handshake(conn->ssl);
            if (ret == 1)
                return 0;
            int kind = SSL_get_error(conn->ssl, ret);
            if (kind == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (kind == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else {
                conn->tls_state = TLS_FAILED;
                return fail(handshake_failure(conn->ssl, ret, kind));
            }
            fd = conn->fd;
        }
        // poll cuts a fraction of a millisecond: a wait that ends earlier
        // than that before the time is up was cut short by a wakeup.
        double left = seconds - elapsed();
        if (left < 0.001) {
            TlsLock tls(conn);
            conn->tls_state = TLS_FAILED;
            return fail(octstr_format("no TLS handshake within %g s", seconds));
        }
        int revents = gwthread_pollfd(fd, events, left);
        if (revents < 0 && errno != EINTR) {
            TlsLock tls(conn);
            conn->tls_state = TLS_FAILED;
            return fail(octstr_format("cannot wait for the socket: %s", std::strerror(errno)));
        }
        if (revents == 0 && seconds - elapsed() >= 0.001) {
            TlsLock tls(conn);
            conn->tls_state = TLS_FAILED;
            return fail(octstr_create("interrupted"));
        }
        if (revents > 0 && (revents & POLLNVAL)) {
            TlsLock tls(conn);
            conn->tls_state = TLS_FAILED;
            return fail(octstr_format("fd %d is not open", fd));
        }
    }
}

int conn_is_tls(Connection *conn)
{
    gw_assert(conn != NULL);
    InLock in(conn);
    return conn->ssl != nullptr ? 1 : 0;
}

Octstr *conn_tls_description(Connection *conn)
{
    gw_assert(conn != NULL);
    InLock in(conn);
    if (conn->ssl == nullptr)
        return nullptr;
    TlsLock tls(conn);
    if (conn->tls_state == TLS_FAILED || !SSL_is_init_finished(conn->ssl))
        return nullptr;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
    return octstr_format("%s %s", SSL_get_version(conn->ssl),
                         cipher ? SSL_CIPHER_get_name(cipher) : "(no cipher)");
}
