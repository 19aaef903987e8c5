// Fuzz target: arbitrary byte streams, in arbitrary chunkings, through the
// length-framed reader of a Connection, and every frame through msg_unpack.
//
// Input layout: byte 0 gives the count n (0 to 15, taken modulo 16) of the
// chunk-size bytes that follow; the rest is the stream. The stream is
// written into one end of a socket pair in chunks of size[0] + 1,
// size[1] + 1, ... bytes (cycling; n = 0 writes it whole), and after each
// chunk the other end, wrapped in a Connection, is drained with
// conn_read_withlen until the socket holds nothing more.
//
// Checks: the frames that come out, in order, are exactly those of a plain
// reading of the whole stream (so the chunking never changes the result);
// after the writer closes, the unread tail of the stream is what stays
// buffered and the connection reports end of file without an error, or,
// when the stream holds a negative length, the connection reports that
// length as its framing error with nothing buffered; every frame that is a
// message passes the round trip of fuzz_common.h.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "basekit/conn.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Frame {
    size_t offset; // of the body in the stream
    size_t length;
};

// Frames of the whole stream read at once: a frame whose body is not all
// there ends the reading, and so does a negative length, which is stored in
// `bad` (left 0 otherwise). Returns the number of bytes consumed.
size_t reference_frames(const uint8_t *stream, size_t len, std::vector<Frame> &frames, long &bad)
{
    bad = 0;
    size_t pos = 0;
    while (len - pos >= 4) {
        uint32_t raw = (uint32_t{stream[pos]} << 24) | (uint32_t{stream[pos + 1]} << 16) |
                       (uint32_t{stream[pos + 2]} << 8) | uint32_t{stream[pos + 3]};
        int32_t length = static_cast<int32_t>(raw);
        if (length < 0) {
            bad = length;
            break;
        }
        if (len - pos - 4 < static_cast<size_t>(length))
            break;
        frames.push_back(Frame{pos + 4, static_cast<size_t>(length)});
        pos += 4 + static_cast<size_t>(length);
    }
    return pos;
}

struct Reader {
    Connection *conn;
    int fd; // the connection's end of the pair
    const uint8_t *stream;
    const std::vector<Frame> *expected;
    size_t next; // index of the next expected frame
};

// Compares one frame read from the connection with the next expected one,
// then runs it through the message round trip.
void take_frame(Reader &r, Octstr *body)
{
    if (r.next >= r.expected->size())
        fuzz_fail("connection produced a frame the stream does not hold", body);
    const Frame &want = (*r.expected)[r.next++];
    if (static_cast<size_t>(octstr_len(body)) != want.length ||
        (want.length > 0 &&
         memcmp(octstr_get_cstr(body), r.stream + want.offset, want.length) != 0))
        fuzz_fail("connection produced a frame that differs from the stream's", body);
    fuzz_check_msg_round_trip(body);
    octstr_destroy(body);
}

long socket_pending(int fd)
{
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) {
        perror("ioctl(FIONREAD)");
        fuzz_fail("cannot ask the socket for its pending bytes");
    }
    return pending;
}

// Reads every complete frame, until the socket has nothing more to give
// or the framing has failed (the connection then reads no more). Each call
// that finds no frame reads from the socket once, so this ends.
void drain(Reader &r)
{
    for (;;) {
        Octstr *body = conn_read_withlen(r.conn);
        if (body != nullptr)
            take_frame(r, body);
        else if (conn_bad_frame(r.conn) != 0 || socket_pending(r.fd) == 0)
            return;
    }
}

// Writes all `len` bytes without blocking, draining the reader whenever the
// socket is full (so a chunk larger than the socket buffer cannot deadlock);
// the rest is dropped once the reader has stopped after a framing error.
void write_chunk(Reader &r, int wfd, const uint8_t *data, size_t len)
{
    while (len > 0 && conn_bad_frame(r.conn) == 0) {
        ssize_t n = send(wfd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            drain(r);
        } else {
            perror("send");
            fuzz_fail("cannot write into the socket pair");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t nsizes = data[0] % 16;
    if (size < 1 + nsizes)
        return 0;
    const uint8_t *sizes = data + 1;
    const uint8_t *stream = data + 1 + nsizes;
    size_t len = size - 1 - nsizes;

    std::vector<Frame> expected;
    long bad = 0;
    size_t consumed = reference_frames(stream, len, expected, bad);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        perror("socketpair");
        fuzz_fail("cannot create a socket pair");
    }
    Connection *conn = conn_wrap_fd(sv[0]);
    if (conn == nullptr)
        fuzz_fail("conn_wrap_fd failed on a fresh socket");
    Reader r{conn, sv[0], stream, &expected, 0};

    size_t off = 0;
    for (size_t i = 0; off < len; ++i) {
        size_t chunk = nsizes == 0 ? len - off : size_t{sizes[i % nsizes]} + 1;
        if (chunk > len - off)
            chunk = len - off;
        write_chunk(r, sv[1], stream + off, chunk);
        off += chunk;
        drain(r);
    }
    close(sv[1]);

    // The writer is gone: read to end of file.
    while (conn_eof(conn) == 0 && conn_error(conn) == 0) {
        Octstr *body = conn_read_withlen(conn);
        if (body != nullptr)
            take_frame(r, body);
    }
    if (conn_bad_frame(conn) != bad)
        fuzz_fail("connection's framing error differs from the stream's negative length");
    if ((conn_error(conn) != 0) != (bad != 0))
        fuzz_fail("connection's error flag does not match its framing error");
    if (conn_read_withlen(conn) != nullptr)
        fuzz_fail("connection produced a frame after end of file");
    if (r.next != expected.size())
        fuzz_fail("connection held back frames that the stream completes");
    if (conn_inbuf_len(conn) != (bad != 0 ? 0 : static_cast<long>(len - consumed)))
        fuzz_fail("connection's buffered input differs from the stream's unread tail");

    conn_destroy(conn);
    return 0;
}
