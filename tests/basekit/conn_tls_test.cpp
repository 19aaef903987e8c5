// Connections speaking TLS over loopback TCP: framed traffic both ways and
// from two threads at once, the frames view, output buffering and
// back-pressure, the handshake's outcomes against real and misbehaving
// peers, end of file and failures, the FDSet's service, the non-blocking
// connect and SIGPIPE. The certificates are made by the openssl command
// in a scratch directory, once for the suite.
#include "basekit/conn.h"

#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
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
        {"many small frames", 3000, 11, Reader::WITHLEN, 0},
        {"many small frames, viewed", 3000, 11, Reader::VIEW, 0},
        {"many small frames, buffered", 3000, 11, Reader::WITHLEN, 16384},
        // One record is 16 KiB of plain text: one frame in one record,
        // read 4 KiB at a time, must come whole with nothing more on the
        // socket to wake the reader.
        {"one frame of nearly a record", 1, 16000, Reader::WITHLEN, 0},
        {"one frame of nearly a record, viewed", 1, 16000, Reader::VIEW, 0},
        {"a frame larger than 64 KiB", 1, 200 * 1024, Reader::WITHLEN, 0},
        {"a frame larger than 64 KiB, viewed", 1, 200 * 1024, Reader::VIEW, 0},
        {"frames across record boundaries", 40, 16383, Reader::WITHLEN, 100000},
        {"frames across record boundaries, viewed", 40, 16383, Reader::VIEW, 100000},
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
};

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
        const std::string said = c.peer == Peer::PLAIN_TEXT ? "220 hello, in plain\n"
                                 : c.peer == Peer::HTTP     ? "GET / HTTP/1.0\r\n\r\n"
                                                            : "";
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

TEST_F(ConnTlsTest, HandshakeSucceedsAndSaysWhatWasAgreed)
{
    connect_plain();
    EXPECT_EQ(0, conn_is_tls(client));
    EXPECT_EQ(nullptr, conn_tls_description(client));
    secure();
    for (Connection *conn : {client, server}) {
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

} // namespace
