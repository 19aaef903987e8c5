// Connections speaking TLS over loopback TCP: framed traffic both ways and
// from two threads at once, the frames view, output buffering and
// back-pressure, the handshake's outcomes against real and misbehaving
// peers, end of file and failures, the FDSet's service, the non-blocking
// connect and SIGPIPE. The certificates are made by the openssl command
// in a scratch directory, once for the suite.
#include "basekit/conn.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "basekit/fdset.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "basekit/tls.h"
#include "tests/support/certs.h"
#include "tests/support/testutil.h"

namespace {

std::string dir;

std::string path(const std::string &name) { return dir + "/" + name; }

// Takes ownership of `os`: its bytes, or "<null>".
std::string take(Octstr *os)
{
    if (os == nullptr)
        return "<null>";
    std::string s = str(os);
    octstr_destroy(os);
    return s;
}

// Runs `fn` in a thread of the gwthread module (whose waits a wakeup can
// end); join() waits for it.
class Thread {
public:
    explicit Thread(std::function<void()> fn) : fn_(std::move(fn))
    {
        id_ =
            gwthread_create_real([](void *arg) { (*static_cast<std::function<void()> *>(arg))(); },
                                 "conn_tls_test", &fn_);
    }
    ~Thread() { join(); }
    long id() const { return id_; }
    void join()
    {
        if (id_ >= 0)
            gwthread_join(id_);
        id_ = -1;
    }

private:
    std::function<void()> fn_;
    long id_;
};

// The body of the frame `i` of a run of `size` bytes each: its number and
// a pattern that shifts with it, so that a lost, doubled or torn frame
// shows.
std::string body_of(int i, long size)
{
    std::string body(size, '\0');
    for (long k = 0; k < size; ++k)
        body[k] = (char)((k * 31 + i * 7) & 0xff);
    std::string tag = std::to_string(i) + ":";
    body.replace(0, std::min((long)tag.size(), size),
                 tag.substr(0, std::min((long)tag.size(), size)));
    return body;
}

// A TLS 1.2/1.3 application-data record of 32 bytes that no session
// could have encrypted.
std::string bytes_of_record()
{
    std::string record = {0x17, 0x03, 0x03, 0x00, 0x20};
    record += std::string(32, '\x5a');
    return record;
}

// A server and a client context sharing the suite's CA.
struct Contexts {
    TlsContext *server = nullptr;
    TlsContext *client = nullptr;
};
Contexts contexts;

class ConnTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = make_scratch_dir("conn_tls");
        ASSERT_NE(dir, "");
        ASSERT_TRUE(make_test_ca(dir, "ca"));
        ASSERT_TRUE(make_test_leaf(dir, "server", "ca", "DNS:localhost,IP:127.0.0.1"));
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

    BasekitScope scope;
    int listener = -1;
    int port = 0;
    Connection *client = nullptr; // the connecting side, a TLS client
    Connection *server = nullptr; // the accepted side, a TLS server

    void SetUp() override
    {
        Os cert(octstr_create(path("server.pem").c_str())),
            key(octstr_create(path("server.key").c_str())),
            ca(octstr_create(path("ca.pem").c_str()));
        Octstr *reason = nullptr;
        contexts.server = tls_server_context_create(cert, key, nullptr, &reason);
        ASSERT_NE(contexts.server, nullptr) << str(reason);
        contexts.client = tls_client_context_create(ca, nullptr, &reason);
        ASSERT_NE(contexts.client, nullptr) << str(reason);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);
    }

    void TearDown() override
    {
        conn_destroy(client);
        conn_destroy(server);
        if (listener >= 0)
            close(listener);
        tls_context_destroy(contexts.client);
        tls_context_destroy(contexts.server);
        contexts = {};
    }

    // A plain connection pair: `client` connected to the listener and
    // `server` wrapping the accepted socket.
    void connect_plain()
    {
        client = conn_open_tcp(octstr_imm("127.0.0.1"), port, nullptr);
        ASSERT_NE(client, nullptr);
        int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        server = conn_wrap_fd(fd);
        ASSERT_NE(server, nullptr);
    }

    // A pair that has completed the handshake, the client checking the
    // name 127.0.0.1.
    void connect_tls()
    {
        connect_plain();
        secure();
    }

    // Starts TLS on the plain pair and runs both handshakes.
    void secure()
    {
        Octstr *reason = nullptr;
        ASSERT_EQ(0, conn_start_tls(server, contexts.server, nullptr, &reason)) << str(reason);
        ASSERT_EQ(0, conn_start_tls(client, contexts.client, octstr_imm("127.0.0.1"), &reason))
            << str(reason);
        int server_result = -2;
        std::string server_reason;
        {
            Thread peer([&] {
                Octstr *why = nullptr;
                server_result = conn_tls_handshake(server, 5.0, &why);
                server_reason = why ? take(why) : "";
            });
            int r = conn_tls_handshake(client, 5.0, &reason);
            EXPECT_EQ(0, r) << str(reason);
            octstr_destroy(reason);
        }
        ASSERT_EQ(0, server_result) << server_reason;
    }
};

// ---- Framed traffic ---------------------------------------------------------

// How the receiving side takes the frames.
enum class Reader { WITHLEN, VIEW };

struct TrafficCase {
    const char *name;
    int frames;
    long size; // body bytes of each frame
    Reader reader;
    int buffering; // the writer's output-buffering threshold
    bool claimed;  // the reader claims its connection
};

// Reads `n` frames from `conn` within `seconds`, waiting with conn_wait
// (never more than one second at a time) while none is whole; `stalls`
// counts the waits that ended without activity.
std::vector<std::string> receive_frames(Connection *conn, int n, Reader reader, double seconds,
                                        int *stalls = nullptr)
{
    std::vector<std::string> got;
    auto start = Clock::now();
    while ((int)got.size() < n && seconds_since(start) < seconds) {
        bool progress = false;
        if (reader == Reader::WITHLEN) {
            for (Octstr *body; (body = conn_read_withlen(conn)) != nullptr; progress = true)
                got.push_back(take(body));
        } else {
            ConnFrames view;
            long frames = conn_frames_view(conn, &view);
            long pos = 0;
            for (long f = 0; f < frames; ++f) {
                const unsigned char *p = reinterpret_cast<const unsigned char *>(view.data) + pos;
                long len = ((long)p[0] << 24) | ((long)p[1] << 16) | ((long)p[2] << 8) | p[3];
                got.emplace_back(view.data + pos + 4, len);
                pos += 4 + len;
            }
            EXPECT_EQ(pos, view.length);
            if (frames > 0) {
                conn_consume(conn, view.length);
                progress = true;
            }
        }
        if (conn_error(conn) || (conn_eof(conn) && !progress))
            break;
        if (!progress && conn_wait(conn, 1.0) == 1 && stalls != nullptr)
            ++*stalls;
    }
    return got;
}

TEST_F(ConnTlsTest, FramedTrafficArrivesByteIdentical)
{
    const std::vector<TrafficCase> cases = {
        {"many small frames", 3000, 11, Reader::WITHLEN, 0, false},
        {"many small frames, viewed", 3000, 11, Reader::VIEW, 0, false},
        {"many small frames, buffered", 3000, 11, Reader::WITHLEN, 16384, false},
        {"many small frames, claimed reader", 3000, 11, Reader::WITHLEN, 0, true},
        // One record is 16 KiB of plain text: one frame in one record,
        // read 4 KiB at a time, must come whole with nothing more on the
        // socket to wake the reader.
        {"one frame of nearly a record", 1, 16000, Reader::WITHLEN, 0, false},
        {"one frame of nearly a record, viewed", 1, 16000, Reader::VIEW, 0, false},
        {"one frame of nearly a record, claimed reader", 1, 16000, Reader::VIEW, 0, true},
        {"a frame larger than 64 KiB", 1, 200 * 1024, Reader::WITHLEN, 0, false},
        {"a frame larger than 64 KiB, viewed", 1, 200 * 1024, Reader::VIEW, 0, false},
        {"frames across record boundaries", 40, 16383, Reader::WITHLEN, 100000, false},
        {"frames across record boundaries, viewed", 40, 16383, Reader::VIEW, 100000, false},
    };
    for (const TrafficCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connect_tls();
        ASSERT_TRUE(conn_is_tls(client) && conn_is_tls(server));
        conn_set_output_buffering(client, c.buffering);
        std::vector<std::string> sent;
        for (int i = 0; i < c.frames; ++i) {
            sent.push_back(body_of(i, c.size));
            Os body(sent.back());
            ASSERT_NE(-1, conn_write_withlen(client, body));
        }
        ASSERT_EQ(0, conn_flush(client));
        if (c.claimed)
            conn_claim(server);
        // All is sent: every byte is in the socket or decrypted already,
        // so no wait may pass without something to read.
        int stalls = 0;
        std::vector<std::string> got = receive_frames(server, c.frames, c.reader, 10.0, &stalls);
        EXPECT_EQ(0, stalls);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            ASSERT_EQ(got[i], sent[i]) << "frame " << i;
        EXPECT_EQ(0, conn_inbuf_len(server));
        EXPECT_EQ(0, conn_error(server));
        EXPECT_EQ(0, conn_error(client));
    }
}

// A reader thread and a writer thread use the client connection at once
// while the server echoes every frame back.
TEST_F(ConnTlsTest, AReaderAndAWriterShareOneConnection)
{
    connect_tls();
    constexpr int FRAMES = 400;
    std::atomic<bool> stop{false};
    Thread echo([&] {
        while (!stop.load()) {
            Octstr *body = conn_read_withlen(server);
            if (body == nullptr) {
                if (conn_eof(server) || conn_error(server))
                    return;
                conn_wait(server, 0.2);
                continue;
            }
            conn_write_withlen(server, body);
            octstr_destroy(body);
        }
    });
    std::vector<std::string> got;
    Thread reader([&] { got = receive_frames(client, FRAMES, Reader::WITHLEN, 20.0); });
    for (int i = 0; i < FRAMES; ++i) {
        Os body(body_of(i, 1 + (i * 997) % 40000));
        ASSERT_NE(-1, conn_write_withlen(client, body));
        if (i % 16 == 0)
            conn_wait(client, 0.0);
    }
    EXPECT_EQ(0, conn_flush(client));
    reader.join();
    stop = true;
    echo.join();
    ASSERT_EQ((int)got.size(), FRAMES);
    for (int i = 0; i < FRAMES; ++i)
        ASSERT_EQ(got[i], body_of(i, 1 + (i * 997) % 40000)) << "frame " << i;
    EXPECT_EQ(0, conn_error(client));
    EXPECT_EQ(0, conn_error(server));
}

// ---- The handshake ------------------------------------------------------------

// What the raw peer of a handshake does.
enum class Peer {
    NOTHING,    // connects and stays silent
    CLOSE,      // closes at once
    PLAIN_TEXT, // sends a line of text
    HTTP,       // sends an HTTP request
    PROXY,      // sends an HTTP proxy's CONNECT
    FRAME,      // sends a frame of the core protocol, without TLS
};

// The bytes a raw peer sends.
std::string said_by(Peer peer)
{
    switch (peer) {
    case Peer::PLAIN_TEXT:
        return "220 hello, in plain\n";
    case Peer::HTTP:
        return "GET / HTTP/1.0\r\n\r\n";
    case Peer::PROXY:
        return "CONNECT 127.0.0.1:13013 HTTP/1.1\r\n\r\n";
    case Peer::FRAME:
        return frame(std::string("\0\0\0\1hello", 9));
    default:
        return "";
    }
}

struct HandshakeCase {
    const char *name;
    bool as_server; // the connection under test takes the server role
    Peer peer;
    double seconds;
    const char *reason;
};

TEST_F(ConnTlsTest, HandshakeFailuresSayWhy)
{
    const std::vector<HandshakeCase> cases = {
        {"silent peer, client", false, Peer::NOTHING, 0.5, "no TLS handshake within 0.5 s"},
        {"silent peer, server", true, Peer::NOTHING, 0.3, "no TLS handshake within 0.3 s"},
        {"closing peer, client", false, Peer::CLOSE, 5.0,
         "the peer closed the connection during the TLS handshake"},
        {"closing peer, server", true, Peer::CLOSE, 5.0,
         "the peer closed the connection during the TLS handshake"},
        {"plain-text server", false, Peer::PLAIN_TEXT, 5.0, "the peer does not speak TLS"},
        {"plain-text client", true, Peer::PLAIN_TEXT, 5.0, "the peer does not speak TLS"},
        {"HTTP client", true, Peer::HTTP, 5.0, "the peer does not speak TLS"},
        {"HTTP proxy client", true, Peer::PROXY, 5.0, "the peer does not speak TLS"},
        {"plain front-end", true, Peer::FRAME, 5.0, "the peer does not speak TLS"},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connect_plain();
        // The side under test speaks TLS; the other is a raw socket.
        Connection *tested = c.as_server ? server : client;
        int raw = conn_descriptor(c.as_server ? client : server);
        Octstr *reason = nullptr;
        ASSERT_EQ(0, conn_start_tls(tested, c.as_server ? contexts.server : contexts.client,
                                    nullptr, &reason));
        const std::string said = said_by(c.peer);
        if (c.peer == Peer::CLOSE)
            shutdown(raw, SHUT_RDWR);
        if (!said.empty()) {
            ASSERT_EQ((ssize_t)said.size(), write(raw, said.data(), said.size()));
        }
        auto start = Clock::now();
        EXPECT_EQ(-1, conn_tls_handshake(tested, c.seconds, &reason));
        double took = seconds_since(start);
        EXPECT_EQ(take(reason), c.reason);
        EXPECT_EQ(1, conn_error(tested));
        EXPECT_EQ(nullptr, conn_tls_description(tested));
        if (c.peer == Peer::NOTHING) {
            EXPECT_GE(took, c.seconds - 0.01);
            EXPECT_LT(took, c.seconds + 0.5);
        } else {
            EXPECT_LT(took, 2.0);
        }
    }
}

// After the handshake: what was agreed, a second handshake that is done
// already, and records sent without Nagle's delay.
TEST_F(ConnTlsTest, HandshakeSucceedsAndSaysWhatWasAgreed)
{
    connect_plain();
    EXPECT_EQ(0, conn_is_tls(client));
    EXPECT_EQ(nullptr, conn_tls_description(client));
    secure();
    for (Connection *conn : {client, server}) {
        // Records are not held back behind unacknowledged ones.
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(0, getsockopt(conn_descriptor(conn), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
        EXPECT_NE(0, nodelay);
        std::string description = take(conn_tls_description(conn));
        EXPECT_TRUE(description.rfind("TLSv1.3 TLS_", 0) == 0) << description;
        // A second handshake is done already.
        Octstr *reason = nullptr;
        EXPECT_EQ(0, conn_tls_handshake(conn, 0.1, &reason));
        EXPECT_EQ(reason, nullptr);
    }
}

TEST_F(ConnTlsTest, AWakeupInterruptsTheHandshake)
{
    connect_plain();
    Octstr *reason = nullptr;
    ASSERT_EQ(0, conn_start_tls(client, contexts.client, nullptr, &reason));
    int result = 0;
    std::string why;
    double took = 0;
    Thread waiter([&] {
        Octstr *r = nullptr;
        auto start = Clock::now();
        result = conn_tls_handshake(client, 10.0, &r);
        took = seconds_since(start);
        why = take(r);
    });
    gwthread_sleep(0.2);
    gwthread_wakeup(waiter.id());
    waiter.join();
    EXPECT_EQ(-1, result);
    EXPECT_EQ("interrupted", why);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(1, conn_error(client));
}

// ---- Output buffering and back-pressure ---------------------------------------

// Small writes stay below the threshold until they make it up; what is
// held is plain text that SSL_write has not taken, so nothing reaches the
// peer until then.
TEST_F(ConnTlsTest, OutputBufferingHoldsSmallWritesUntilTheThreshold)
{
    connect_tls();
    conn_set_output_buffering(client, 1000);
    std::string sent;
    for (int i = 0; i < 10; ++i) {
        std::string part(50, (char)('a' + i));
        sent += part;
        EXPECT_EQ(1, conn_write_data(client, part.data(), (long)part.size()));
    }
    EXPECT_EQ(500, conn_outbuf_len(client));
    EXPECT_EQ(1, conn_wait(server, 0.2)); // nothing came
    EXPECT_EQ(0, conn_inbuf_len(server));
    std::string rest(600, 'z');
    sent += rest;
    EXPECT_EQ(0, conn_write_data(client, rest.data(), (long)rest.size()));
    EXPECT_EQ(0, conn_outbuf_len(client));
    auto start = Clock::now();
    while (conn_inbuf_len(server) < (long)sent.size() && seconds_since(start) < 5.0)
        conn_wait(server, 1.0);
    EXPECT_EQ(sent, take(conn_read_everything(server)));
}

// A peer that reads nothing: the socket takes what its buffers hold, the
// rest stays pending and counted, each attempt returns at once, a wait
// waits; once the peer reads, every byte arrives in order although the
// output buffer moved under the session's pending record meanwhile.
TEST_F(ConnTlsTest, APeerThatReadsNothingHoldsTheOutputBack)
{
    connect_plain();
    int small = 32 * 1024;
    ASSERT_EQ(0, setsockopt(conn_descriptor(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_EQ(0, setsockopt(conn_descriptor(server), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    secure();
    constexpr long TOTAL = 4 << 20;
    std::string big(TOTAL, '\0');
    for (long i = 0; i < TOTAL; ++i)
        big[i] = (char)((i / 7) ^ (i >> 13));
    EXPECT_EQ(1, conn_write_data(client, big.data(), TOTAL));
    long pending = conn_outbuf_len(client);
    auto start = Clock::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(1, conn_write_pending(client));
    EXPECT_LT(seconds_since(start), 0.5);
    long taken = TOTAL - conn_outbuf_len(client);
    EXPECT_LE(conn_outbuf_len(client), pending);
    // The socket's buffers on both ends, with the kernel's doubling and a
    // record or two in flight; far below the 4 MiB offered.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 1 << 20) << "taken " << taken;
    // A wait sends what the socket has made room for (a record's rest may
    // go before SSL_write takes more plain text), and once it takes
    // nothing the wait waits its whole time instead of spinning.
    int waited = 0, activity = 0;
    while (waited == 0 && activity < 100) {
        start = Clock::now();
        waited = conn_wait(client, 0.3);
        activity += waited == 0;
    }
    EXPECT_EQ(1, waited) << activity << " waits ended at once";
    EXPECT_GE(seconds_since(start), 0.29);
    taken = TOTAL - conn_outbuf_len(client);
    EXPECT_LT(taken, 1 << 20) << "taken " << taken;

    int flushed = -2;
    {
        Thread writer([&] { flushed = conn_flush(client); });
        start = Clock::now();
        while (conn_inbuf_len(server) < TOTAL && seconds_since(start) < 20.0 && !conn_error(server))
            conn_wait(server, 1.0);
    }
    EXPECT_EQ(0, flushed);
    EXPECT_EQ(0, conn_outbuf_len(client));
    ASSERT_EQ(TOTAL, conn_inbuf_len(server));
    EXPECT_TRUE(take(conn_read_everything(server)) == big);
}

// ---- The end of a session ------------------------------------------------------

// How the server ends the session after sending its frames.
enum class End {
    CLOSE_NOTIFY, // conn_destroy: close_notify, then close
    UNCLEAN,      // the socket shut down under the session
    GARBAGE,      // a record that does not decrypt
};

struct EndCase {
    const char *name;
    End end;
    bool error;       // the client's error flag afterwards
    const char *line; // the error line's tail, "" for none
};

TEST_F(ConnTlsTest, EndOfFileOrFailureLeavesTheBufferedInputReadable)
{
    const std::vector<EndCase> cases = {
        {"close_notify", End::CLOSE_NOTIFY, false, ""},
        {"close without close_notify", End::UNCLEAN, false, ""},
        {"a record that does not decrypt", End::GARBAGE, true,
         "TLS: error:0A000119:SSL routines::decryption failed or bad record mac"},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connect_tls();
        const std::vector<std::string> frames = {"first", body_of(1, 100000), ""};
        for (const std::string &f : frames) {
            Os body(f);
            conn_write_withlen(server, body);
        }
        ASSERT_EQ(0, conn_flush(server));
        int fd = conn_descriptor(server);
        if (c.end == End::UNCLEAN)
            shutdown(fd, SHUT_RDWR);
        if (c.end == End::GARBAGE) {
            std::string record = bytes_of_record();
            ASSERT_EQ((ssize_t)record.size(), write(fd, record.data(), record.size()));
        }
        if (c.end != End::GARBAGE) {
            conn_destroy(server);
            server = nullptr;
        }
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        while (!conn_eof(client) && !conn_error(client) && seconds_since(start) < 5.0)
            conn_wait(client, 1.0);
        // The frames read before the end are all there, in order; more
        // reads and waits add no second line.
        for (const std::string &f : frames)
            EXPECT_EQ(f, take(conn_read_withlen(client)));
        EXPECT_EQ("<null>", take(conn_read_withlen(client)));
        // The handshake was complete, the peer's close_notify changes
        // nothing about that.
        if (c.end == End::CLOSE_NOTIFY) {
            EXPECT_EQ(0, conn_tls_handshake(client, 0.1, nullptr));
        }
        conn_wait(client, 0.05);
        std::vector<std::string> lines;
        for (const std::string &l : lines_of(testing::internal::GetCapturedStderr()))
            if (l.find("ERROR:") != std::string::npos)
                lines.push_back(l);
        EXPECT_EQ(c.error ? 1 : 0, conn_error(client));
        EXPECT_EQ(c.error ? 0 : 1, conn_eof(client));
        if (*c.line == '\0') {
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            ASSERT_EQ(1u, lines.size());
            std::string want =
                "Error reading from fd " + std::to_string(conn_descriptor(client)) + ": " + c.line;
            EXPECT_TRUE(lines[0].size() >= want.size() &&
                        lines[0].compare(lines[0].size() - want.size(), want.size(), want) == 0)
                << lines[0];
        }
    }
}

// ---- Against a bare OpenSSL peer ------------------------------------------------

struct PeerCase {
    const char *name;
    int max_version;    // the peer's highest protocol version
    const char *agreed; // how the description starts
    bool key_update;    // the peer asks for new keys midway (TLS 1.3)
};

// The client is a session driven directly by OpenSSL over a blocking
// socket: it sees what the connection sends as any TLS peer would, the
// close_notify of conn_destroy included, behind the last output.
TEST_F(ConnTlsTest, ABareOpenSslPeerSeesFramesThenCloseNotify)
{
    const std::vector<PeerCase> cases = {
        {"TLS 1.2", TLS1_2_VERSION, "TLSv1.2 ", false},
        {"TLS 1.3", TLS1_3_VERSION, "TLSv1.3 TLS_", false},
        {"TLS 1.3 with a key update", TLS1_3_VERSION, "TLSv1.3 TLS_", true},
    };
    for (const PeerCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connect_plain();
        int raw = dup(conn_descriptor(client));
        ASSERT_GE(raw, 0);
        conn_destroy(client); // plain: sends nothing, and the copy stays open
        client = nullptr;
        ASSERT_EQ(0, fcntl(raw, F_SETFL, fcntl(raw, F_GETFL) & ~O_NONBLOCK));
        struct timeval limit = {5, 0};
        setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Octstr *reason = nullptr;
        SSL *peer = tls_new_session(contexts.client, raw, nullptr, &reason);
        ASSERT_NE(peer, nullptr) << str(reason);
        SSL_set_max_proto_version(peer, c.max_version);
        ASSERT_EQ(0, conn_start_tls(server, contexts.server, nullptr, &reason));
        int peer_result = 0;
        {
            Thread t([&] { peer_result = SSL_do_handshake(peer); });
            EXPECT_EQ(0, conn_tls_handshake(server, 5.0, &reason)) << str(reason);
        }
        ASSERT_EQ(1, peer_result);
        std::string description = take(conn_tls_description(server));
        EXPECT_EQ(0u, description.rfind(c.agreed, 0)) << description;

        // The peer's frames, split into writes that cut across the prefix.
        size_t written = 0;
        std::string to_server = frame("from the peer") + frame(body_of(7, 40000));
        for (size_t at = 0; at < to_server.size(); at += 3001)
            ASSERT_EQ(1, SSL_write_ex(peer, to_server.data() + at,
                                      std::min<size_t>(3001, to_server.size() - at), &written));
        if (c.key_update) {
            ASSERT_EQ(1, SSL_key_update(peer, SSL_KEY_UPDATE_REQUESTED));
            std::string after = frame("after the update");
            ASSERT_EQ(1, SSL_write_ex(peer, after.data(), after.size(), &written));
        }
        std::vector<std::string> want = {"from the peer", body_of(7, 40000)};
        if (c.key_update)
            want.push_back("after the update");
        EXPECT_EQ(want, receive_frames(server, (int)want.size(), Reader::WITHLEN, 5.0));

        // The last frame, then the destruction's close_notify.
        Os last(body_of(3, 5000));
        EXPECT_EQ(0, conn_write_withlen(server, last));
        conn_destroy(server);
        server = nullptr;
        std::string got;
        char buf[4096];
        size_t n = 0;
        int ret;
        while ((ret = SSL_read_ex(peer, buf, sizeof buf, &n)) == 1)
            got.append(buf, n);
        EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(peer, ret)) << "no close_notify";
        // Nothing but the frames came after the handshake: no ticket.
        EXPECT_EQ(0, SSL_SESSION_has_ticket(SSL_get_session(peer)));
        EXPECT_TRUE(got == frame(body_of(3, 5000))) << got.size() << " bytes";
        SSL_free(peer);
        close(raw);
    }
}

// ---- Service by an FDSet ---------------------------------------------------------

// What the FDSet's poller thread took from a connection in its callback.
struct Served {
    std::mutex lock;
    std::vector<std::string> frames;
};

void take_frames(Connection *conn, void *data)
{
    Served *served = static_cast<Served *>(data);
    for (Octstr *body; (body = conn_read_withlen(conn)) != nullptr;) {
        std::lock_guard<std::mutex> hold(served->lock);
        served->frames.push_back(take(body));
    }
}

// The poller reads the session and leaves nothing decrypted behind: a
// frame that fills one record comes whole although the socket has nothing
// more to say; the answers the owner writes from the callback's side go
// out as the socket allows.
TEST_F(ConnTlsTest, AnFDSetServesATlsConnection)
{
    connect_tls();
    FDSet *set = fdset_create();
    ASSERT_NE(set, nullptr);
    Served served;
    ASSERT_EQ(0, conn_register(server, set, take_frames, &served));
    std::vector<std::string> sent;
    for (long size : {16000L, 11L, 16000L, 300000L, 16375L, 0L}) {
        sent.push_back(body_of((int)sent.size(), size));
        Os body(sent.back());
        ASSERT_NE(-1, conn_write_withlen(client, body));
        ASSERT_EQ(0, conn_flush(client));
        // One at a time, so that each is all the socket holds.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> hold(served.lock);
            return served.frames.size() == sent.size();
        })) << "frame "
            << sent.size() - 1 << " of " << size << " bytes";
    }
    // Output written while registered is sent by the poller.
    std::string answer(8 << 20, 'a');
    EXPECT_EQ(1, conn_write_data(server, answer.data(), (long)answer.size()));
    auto start = Clock::now();
    while (conn_inbuf_len(client) < (long)answer.size() && seconds_since(start) < 10.0)
        conn_wait(client, 1.0);
    EXPECT_TRUE(take(conn_read_everything(client)) == answer);
    conn_unregister(server);
    fdset_destroy(set);
    std::lock_guard<std::mutex> hold(served.lock);
    EXPECT_EQ(served.frames, sent);
}

// ---- Opening and starting ----------------------------------------------------------

// A non-blocking connect completed with conn_finish_connect, then TLS; and
// the start refused where it cannot be right.
TEST_F(ConnTlsTest, TlsStartsAfterANonBlockingConnect)
{
    client = conn_open_tcp_nb(octstr_imm("127.0.0.1"), port, nullptr);
    ASSERT_NE(client, nullptr);
    Octstr *reason = nullptr;
    if (conn_check_connected(client) == -1) {
        EXPECT_EQ(-1, conn_start_tls(client, contexts.client, nullptr, &reason));
        EXPECT_EQ("the connection is not connected yet", take(reason));
        reason = nullptr;
        struct pollfd p = {conn_descriptor(client), POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        ASSERT_EQ(0, conn_finish_connect(client));
    }
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    server = conn_wrap_fd(fd);
    ASSERT_NE(server, nullptr);
    secure();
    EXPECT_EQ(-1, conn_start_tls(client, contexts.client, nullptr, &reason));
    EXPECT_EQ("the connection speaks TLS already", take(reason));
    reason = nullptr;
    EXPECT_EQ(-1, conn_start_tls(server, contexts.server, nullptr, nullptr)); // no reason wanted
    EXPECT_EQ(0, conn_error(client)); // a refused start changes nothing
    Os ping("ping"), pong("pong");
    ASSERT_EQ(0, conn_write_withlen(client, ping));
    EXPECT_EQ(std::vector<std::string>{"ping"}, receive_frames(server, 1, Reader::WITHLEN, 5.0));
    ASSERT_EQ(0, conn_write_withlen(server, pong));
    EXPECT_EQ(std::vector<std::string>{"pong"}, receive_frames(client, 1, Reader::WITHLEN, 5.0));

    // A connection that has carried plain bytes cannot start TLS.
    TearDown();
    SetUp();
    connect_plain();
    ASSERT_EQ(0, conn_write_data(client, "x", 1));
    EXPECT_EQ(-1, conn_start_tls(client, contexts.client, nullptr, &reason));
    EXPECT_EQ("the connection has carried bytes without TLS", take(reason));
    reason = nullptr;
    EXPECT_EQ(0, conn_is_tls(client));
    // Nor can one that has read them, all taken as they are.
    EXPECT_TRUE(eventually([&] {
        conn_wait(server, 0.05);
        return conn_inbuf_len(server) == 1;
    }));
    EXPECT_EQ("x", take(conn_read_everything(server)));
    EXPECT_EQ(-1, conn_start_tls(server, contexts.server, nullptr, &reason));
    EXPECT_EQ("the connection has carried bytes without TLS", take(reason));
}

// ---- Signals and set-up -----------------------------------------------------------------

// With SIGPIPE at its default, which ends the process, writing to a
// socket whose sending side is shut (as after the peer's reset) is an
// error and one line, never the signal; nor does the destruction's
// close_notify raise it.
TEST_F(ConnTlsTest, WritingToAShutSocketRaisesNoSigpipe)
{
    connect_tls();
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    ASSERT_EQ(0, shutdown(conn_descriptor(client), SHUT_WR));
    testing::internal::CaptureStderr();
    std::string chunk(1000, 'p');
    EXPECT_EQ(-1, conn_write_data(client, chunk.data(), (long)chunk.size()));
    EXPECT_EQ(1, conn_error(client));
    EXPECT_EQ(-1, conn_write_pending(client)); // no second line
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, count_of(err, "ERROR: Error writing 1000 octets to fd " +
                                    std::to_string(conn_descriptor(client)) + ": TLS: "))
        << err;
    ASSERT_EQ(0, shutdown(conn_descriptor(server), SHUT_WR));
    conn_destroy(server); // its close_notify meets the shut socket
    server = nullptr;
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ConnTlsTest, SslIsInitializedOnceWithALine)
{
    testing::internal::CaptureStderr();
    conn_config_ssl();
    conn_config_ssl();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, count_of(err, std::string("INFO: SSL initialized: ") +
                                    OpenSSL_version(OPENSSL_VERSION) + "\n"))
        << err;
}

} // namespace
