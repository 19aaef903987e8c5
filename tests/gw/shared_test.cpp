// The core link over real loopback TCP: connecting, reading framed
// messages with a time-out (pieces, invalid bodies, close, silence),
// writing and delivering, the default connection and the time-stamp check;
// and over TLS against a core thread of the test with certificates of a
// throw-away CA: verified (by name, by address, with a client
// certificate), refused for a wrong host name, an untrusted certificate or
// a core that never answers the handshake, and cut short by a stop.
#include "gw/shared.h"

#include <csignal>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "basekit/tls.h"
#include "gw/msg.h"
#include "tests/support/testutil.h"
#include "tests/support/throwaway_ca.h"

namespace {

// The Octstr made by msg_pack is destroyed here, while msg stays with the caller. The tests use
// this to compare messages by their packed bytes, not field by field.
std::string packed(const Msg *msg)
{
    Octstr *os = msg_pack(msg);
    std::string s = str(os);
    octstr_destroy(os);
    return s;
}

// The caller owns the result and must either destroy it or pass it to a call that does, such as
// write_to_corehub_real.
Msg *sample_sms()
{
    Msg *msg = msg_create(sms);
    msg->sms.sender = octstr_create("12345");
    msg->sms.receiver = octstr_create("67890");
    msg->sms.msgdata = octstr_create("hello over the link");
    msg->sms.time = 1700000000;
    return msg;
}

// The "LEVEL: text" parts of the log lines in `log`.
std::vector<std::string> log_texts(const std::string &log)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // A last line without a newline still counts: end becomes the size, pos then lands one
        // past it and the loop ends.
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        // "YYYY-MM-DD HH:MM:SS [pid] [thread] LEVEL: text"
        size_t at = line.find("] ", line.find("] ") + 2);
        // A line lacking the two "] " marks is skipped. If even the first is absent, the inner
        // find gives npos, and npos + 2 wraps round to 1, so the outer find searches from there
        // and gives npos as well.
        if (at == std::string::npos)
            continue;
        // Skips the two characters of the second "] ", so "... [12] [3] INFO: x" yields "INFO: x".
        std::string text = line.substr(at + 2);
        // Debug lines are left out, so tests that compare the whole list do not depend on them.
        if (text.rfind("DEBUG: ", 0) != 0)
            out.push_back(text);
    }
    return out;
}

// Fixture with one plain TCP connection, both ends held by the test. Tests that loop over cases
// call TearDown and SetUp themselves to get a new connection per case, so the two must stay
// repeatable as a pair; scope is built once and spans all of a test's cases.
struct CoreLinkTest : testing::Test {
    BasekitScope scope;
    int listener = -1;
    int port = 0;
    // The bridge's end, on which the functions under test work; TearDown destroys it.
    Connection *conn = nullptr;
    int core = -1; // the corehub's end, a raw blocking socket

    void SetUp() override
    {
        // Without this, a write to a connection that core_reset has broken could raise SIGPIPE and
        // end the whole test process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);

        testing::internal::CaptureStderr();
        // Connecting before accepting works on one thread, because the kernel completes the TCP
        // connection while it waits in the listener's queue. The 0 asks for a plain connection;
        // the TLS tests pass 1.
        conn = connect_to_corehub_real(octstr_imm("127.0.0.1"), port, 0, nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(std::vector<std::string>{"INFO: Connected to corehub at 127.0.0.1 port " +
                                           std::to_string(port) + "."},
                  log_texts(log));
        core = accept(listener, nullptr, nullptr);
        ASSERT_GE(core, 0);
    }

    void TearDown() override
    {
        conn_destroy(conn);
        // core is -1 once a test has closed it, which keeps this from closing a descriptor number
        // that may by then belong to something else.
        if (core >= 0)
            close(core);
        close(listener);
    }

    // A failed ASSERT here leaves only this helper, not the calling test, which goes on and fails
    // at its later checks.
    void core_send(const std::string &data)
    {
        ASSERT_EQ((ssize_t)data.size(), write(core, data.data(), data.size()));
    }

    std::string core_receive(size_t want) { return receive_from(core, want, 3.0); }

    // Resets the connection from the core's side and waits until it arrived.
    void core_reset()
    {
        // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly
        // end of stream, so the bridge meets a socket error and not a plain close.
        struct linger lg = {1, 0};
        setsockopt(core, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(core);
        core = -1;
        // A reset makes the descriptor ready for poll. Waiting for that, for at most a second,
        // keeps the next call on conn from running before the reset is there.
        gwthread_pollfd(conn_descriptor(conn), POLLIN, 1.0);
    }
};

// The reader has to keep the first half of a frame while it waits for the second. In the second
// case the whole wait is 0.5 + 0.8 = 1.3 s, longer than the 1.0 s passed to the read, so it
// succeeds only if the limit starts anew when data arrives.
TEST_F(CoreLinkTest, MessageInTwoSegmentsIsOneMessage)
{
    struct Case {
        const char *name;
        double first_delay; // before the first segment
        double gap;         // between the segments
    };
    // Each wait has its own one-second limit, so a gap of 0.8 s after a
    // first wait of 0.5 s is no time-out either.
    const Case cases[] = {
        {"0.5 s apart", 0.0, 0.5},
        {"0.8 s apart after 0.5 s", 0.5, 0.8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once before the test body; that connection is
        // dropped and a new one made, so no bytes of one case can reach the next.
        TearDown();
        SetUp();
        Msg *sent = sample_sms();
        std::string wire = frame(packed(sent));
        // Cutting in the middle leaves neither part a complete frame.
        size_t cut = wire.size() / 2;
        // The sending needs its own thread because the read below blocks this one. The lambda
        // holds wire, cut and c by reference, so it must be joined before they go out of scope.
        std::thread core_side([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.first_delay));
            core_send(wire.substr(0, cut));
            std::this_thread::sleep_for(std::chrono::duration<double>(c.gap));
            core_send(wire.substr(cut));
        });

        Msg *got = reinterpret_cast<Msg *>(1);
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        int ret = read_from_corehub_real(conn, &got, 1.0);
        double took = seconds_since(start);
        std::string log = testing::internal::GetCapturedStderr();
        // Joined before any ASSERT can leave the loop body, since destroying a thread that is
        // still joinable would terminate the process.
        core_side.join();

        EXPECT_EQ(0, ret);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(packed(sent), packed(got));
        // The thread starts sleeping slightly before the clock is read, so 0.1 s of slack is
        // allowed: the second case must take at least 0.5 + 0.8 - 0.1 = 1.2 s.
        EXPECT_GE(took, c.first_delay + c.gap - 0.1);
        EXPECT_TRUE(log_texts(log).empty()) << log;
        msg_destroy(got);
        msg_destroy(sent);
    }
}

// The core's bytes, and its close if there is one, are placed on the connection before the read
// starts. The read must then return 1 for a time-out or -1 for a failure, clear the message
// pointer and log exactly the listed lines.
TEST_F(CoreLinkTest, FailuresAndSilence)
{
    // A valid packed heartbeat, from which the cases cut their damaged bodies and frames.
    std::string heartbeat_body;
    {
        Msg *hb = msg_create(heartbeat);
        hb->heartbeat.load = 3;
        heartbeat_body = packed(hb);
        msg_destroy(hb);
    }
    struct Case {
        const char *name;
        std::string send; // from the core before the read
        int close_how;    // 0 stay open, 1 clean close
        double timeout;
        int result;
        std::vector<std::string> log;
    };
    // The short body is cut before it is framed, so the frame is complete and only unpacking
    // fails; the close inside a frame cuts after framing, so the frame itself never completes. The
    // unknown kind gives its length of 4 explicitly, because the literal starts with a zero byte
    // and would otherwise make an empty string. The negative lengths are followed by a valid
    // heartbeat, which must not be returned.
    const Case cases[] = {
        {"silence", "", 0, 0.3, 1, {}},
        {"short heartbeat body",
         frame(heartbeat_body.substr(0, 7)),
         0,
         1.0,
         -1,
         {"ERROR: Packet too short while unpacking Msg.", "ERROR: Msg packet was invalid.",
          "ERROR: Failed to unpack data!"}},
        {"unknown kind",
         frame(std::string("\0\0\0\7", 4)),
         0,
         1.0,
         -1,
         {"ERROR: Internal error: unknown message type: 7", "ERROR: Failed to unpack data!"}},
        {"clean close", "", 1, 1.0, -1, {"ERROR: Connection closed by the corehub."}},
        // The connection's line is the only one, however many prefixes follow.
        {"negative lengths",
         std::string(4096, '\xff') + frame(heartbeat_body),
         0,
         1.0,
         -1,
         {"ERROR: conn_read_withlen: got negative length -1, not reading further"}},
        {"close inside a frame",
         frame(heartbeat_body).substr(0, 6),
         1,
         1.0,
         -1,
         {"ERROR: Connection closed by the corehub."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.send.empty())
            core_send(c.send);
        // An orderly close: bytes already sent still reach the bridge, followed by the end of the
        // stream.
        if (c.close_how == 1) {
            close(core);
            core = -1;
        }

        // Starts as a non-null dummy, so the check for nullptr below proves that the read itself
        // cleared the pointer.
        Msg *got = reinterpret_cast<Msg *>(1);
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        int ret = read_from_corehub_real(conn, &got, c.timeout);
        double took = seconds_since(start);
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(c.result, ret);
        EXPECT_EQ(nullptr, got);
        EXPECT_EQ(c.log, log_texts(log)) << log;
        // Silence must use up the time-out, less 0.05 s of slack: 0.3 s gives at least 0.25 s. A
        // failure must come back before the time-out, which shows that it was noticed and not
        // merely waited out.
        if (c.result == 1) {
            EXPECT_GE(took, c.timeout - 0.05);
        } else {
            EXPECT_LT(took, c.timeout);
        }
    }
}

TEST_F(CoreLinkTest, ResetConnectionBreaks)
{
    core_reset();
    Msg *got = reinterpret_cast<Msg *>(1);
    testing::internal::CaptureStderr();
    int ret = read_from_corehub_real(conn, &got, 1.0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(nullptr, got);
    std::vector<std::string> lines = log_texts(log);
    ASSERT_FALSE(lines.empty()) << log;
    // Two endings are accepted and earlier lines ignored, so the test does not depend on the point
    // in the read at which the reset shows up.
    EXPECT_TRUE(lines.back() == "ERROR: Connection to corehub broke." ||
                lines.back() == "ERROR: Error reading from corehub, disconnecting.")
        << log;
}

// Two frames arrive together and the core closes at once. The reads must still hand out both
// messages in order, returning 0 and 0, and report the close with -1 only on the third call.
TEST_F(CoreLinkTest, BufferedMessagesOutliveTheClose)
{
    Msg *a = sample_sms();
    Msg *b = msg_create(heartbeat);
    b->heartbeat.load = 42;
    core_send(frame(packed(a)) + frame(packed(b)));
    close(core);
    core = -1;

    Msg *got = nullptr;
    ASSERT_EQ(0, read_from_corehub_real(conn, &got, 1.0));
    EXPECT_EQ(packed(a), packed(got));
    msg_destroy(got);
    ASSERT_EQ(0, read_from_corehub_real(conn, &got, 1.0));
    EXPECT_EQ(packed(b), packed(got));
    msg_destroy(got);

    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_from_corehub_real(conn, &got, 1.0));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>{"ERROR: Connection closed by the corehub."}, log_texts(log));
    msg_destroy(a);
    msg_destroy(b);
}

TEST_F(CoreLinkTest, WriteAndDeliver)
{
    Msg *msg = sample_sms();
    // Worked out before the write, because msg no longer exists afterwards.
    std::string want = frame(packed(msg));
    write_to_corehub_real(conn, msg); // destroys msg
    EXPECT_EQ(want, core_receive(want.size()));

    msg = msg_create(heartbeat);
    msg->heartbeat.load = 9;
    want = frame(packed(msg));
    EXPECT_EQ(0, deliver_to_corehub_real(conn, msg)); // destroys msg
    EXPECT_EQ(want, core_receive(want.size()));

    // On a broken connection writing still destroys the message, delivering
    // leaves it to the caller.
    core_reset();
    testing::internal::CaptureStderr();
    write_to_corehub_real(conn, sample_sms());
    std::string log = testing::internal::GetCapturedStderr();
    // Only the last line is compared; lines logged before it are allowed.
    EXPECT_EQ("ERROR: Couldn't write Msg to corehub.", log_texts(log).back()) << log;

    msg = sample_sms();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, deliver_to_corehub_real(conn, msg));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("ERROR: Couldn't deliver Msg to corehub.", log_texts(log).back()) << log;
    // Reading the type shows that the message is still whole after the failed delivery, so this
    // test has to destroy it.
    EXPECT_EQ(sms, msg_type(msg));
    msg_destroy(msg);
}

// Covers the variants without a connection argument, which share one connection kept between
// calls. It is separate from the fixture's conn, hence the second accept on the same listener.
TEST_F(CoreLinkTest, DefaultConnection)
{
    connect_to_corehub(octstr_imm("127.0.0.1"), port, 0, nullptr);
    int other = accept(listener, nullptr, nullptr);
    ASSERT_GE(other, 0);

    Msg *msg = msg_create(heartbeat);
    msg->heartbeat.load = 5;
    std::string want = frame(packed(msg));
    EXPECT_EQ(0, deliver_to_corehub(msg));
    write_to_corehub(sample_sms());
    char buf[4096];
    // Reads no more than the heartbeat's frame. The sms written after it stays in the socket until
    // the reads at the end of the test.
    ssize_t n = read(other, buf, want.size());
    EXPECT_EQ(want, std::string(buf, n > 0 ? n : 0));

    Msg *reply = msg_create(heartbeat);
    reply->heartbeat.load = 77;
    std::string wire = frame(packed(reply));
    ASSERT_EQ((ssize_t)wire.size(), write(other, wire.data(), wire.size()));
    Msg *got = nullptr;
    EXPECT_EQ(0, read_from_corehub(&got, 1.0));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(77, got->heartbeat.load);
    msg_destroy(got);
    msg_destroy(reply);

    close_connection_to_corehub();
    close_connection_to_corehub();              // nothing left to close
    EXPECT_GT(read(other, buf, sizeof buf), 0); // the sms written above
    // A return of 0 is the end of the stream, which shows that the bridge's end was really closed
    // once the sms had been drained.
    EXPECT_EQ(0, read(other, buf, sizeof buf));
    close(other);
}

TEST_F(CoreLinkTest, DefaultConnectionFailureEndsTheProcess)
{
    // A port with no listener, so the connection attempt is refused.
    int closed = free_loopback_port();

    // The statement runs in a child process, so its exit does not end the test run; the child must
    // leave with status 1 and the panic text on stderr.
    EXPECT_EXIT(connect_to_corehub(octstr_imm("127.0.0.1"), closed, 0, nullptr),
                testing::ExitedWithCode(1), re_panic("Couldn't connect to the corehub."));
}

TEST(ParseDate, IsoUtcStamps)
{
    BasekitScope scope;
    struct Case {
        const char *text;
        int result;
    };
    // The accepted second of 60 is a leap second. The refused stamps step just outside a range
    // (month 0 and 13, day 32, hour 24, minute 60) or break the fixed layout: a space for the T, a
    // one-digit month, no separators, or nothing at all.
    const Case cases[] = {
        {"2024-02-29T12:34:56Z", 0},
        {"1999-12-31T23:59:60Z", 0},
        {"2024-02-29T12:34:56", -1},       // no Z
        {"2024-02-29T12:34:56+01:00", -1}, // not UTC
        {"2024-02-29 12:34:56Z", -1},
        {"2024-13-01T00:00:00Z", -1},
        {"2024-00-01T00:00:00Z", -1},
        {"2024-01-32T00:00:00Z", -1},
        {"2024-01-01T24:00:00Z", -1},
        {"2024-01-01T00:60:00Z", -1},
        {"2024-1-01T00:00:00Z", -1},
        {"20240101T000000Z", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Octstr *os = octstr_create(c.text);
        testing::internal::CaptureStderr();
        int ret = parse_date(os);
        std::string log = testing::internal::GetCapturedStderr();
        octstr_destroy(os);
        EXPECT_EQ(c.result, ret);
        if (c.result == 0) {
            EXPECT_TRUE(log_texts(log).empty()) << log;
        } else {
            EXPECT_EQ(std::vector<std::string>{"WARNING: parse_date: not an ISO date"},
                      log_texts(log));
        }
    }
}

// ---- The core link over TLS ----------------------------------------------

ThrowawayCa certs;

// What the core's side of one TLS connection saw.
struct CoreSide {
    bool handshaken = false;
    // Also set to "no connection" when accept fails, so a failing test can print why no handshake
    // took place.
    std::string reason; // of a failed handshake
    std::string got;    // the bytes read after the handshake
};

// Accepts one connection on `listener` and runs the server side of TLS
// with `ctx`; once handshaken, reads `want` bytes, sends `reply` and reads
// until the bridge closes.
CoreSide serve_tls(int listener, TlsContext *ctx, size_t want, const std::string &reply)
{
    CoreSide side;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        side.reason = "no connection";
        return side;
    }
    // Limits a blocking receive to five seconds, so that a bridge that goes quiet cannot keep this
    // function, and the test joining its thread, waiting for ever.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Octstr *why = nullptr;
    SSL *ssl = tls_new_session(ctx, fd, nullptr, &why);
    // Without a session ret is -1 and why keeps what tls_new_session stored; the failure branch
    // below asks for a reason only when a session exists.
    int ret = ssl != nullptr ? SSL_do_handshake(ssl) : -1;
    if (ret == 1) {
        side.handshaken = true;
        char buf[4096];
        // One SSL_read may return only part of the frame, so the pieces are gathered until want
        // bytes are there. An error or a close ends the loop early and leaves got short, which the
        // caller's comparison then shows.
        while (side.got.size() < want && (ret = SSL_read(ssl, buf, sizeof buf)) > 0)
            side.got.append(buf, (size_t)ret);
        SSL_write(ssl, reply.data(), (int)reply.size());
        // Keeps the socket open until the bridge has closed its end, so the reply is not cut off
        // by closing too soon. The bridge must therefore destroy its connection before this thread
        // is joined.
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
    } else if (ssl != nullptr) {
        why = tls_session_failure(ssl, ret);
    }
    if (why != nullptr)
        side.reason = str(why);
    octstr_destroy(why);
    // SSL_free ignores a null pointer, so the path without a session needs no branch of its own.
    SSL_free(ssl);
    close(fd);
    return side;
}

// Unlike the plain fixture, this one opens only the listener, since the cases differ in context
// and host and connect for themselves. The certificates are made once for the suite and shared by
// its tests.
class CoreLinkTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(certs.open("shared-tls", "TABLEGATE_TEST_SHARED_CERTS"));
        // Certificates are generated only into a fresh store; otherwise the existing ones are used
        // as they are.
        if (!certs.fresh())
            return;
        ASSERT_TRUE(certs.make_ca("ca") && certs.make_ca("otherca"));
        // Names both the host name and the address, so the same certificate passes whether the
        // bridge connects to localhost or to 127.0.0.1.
        ASSERT_TRUE(certs.make_leaf("core", "ca", "DNS:localhost,IP:127.0.0.1"));
        // Signed by the same CA as the core's certificate, so the name is the only thing that can
        // make verification fail.
        ASSERT_TRUE(certs.make_leaf("wronghost", "ca", "DNS:other.invalid"));
        ASSERT_TRUE(certs.make_leaf("bridge", "ca", "DNS:bridge"));
    }
    static void TearDownTestSuite() { certs.remove(); }

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override
    {
        // The TLS configuration is not tied to the fixture and would last beyond the test, so it
        // is cleared here.
        corehub_tls_configure(nullptr, 0);
        close(listener);
    }

    // An empty name becomes a null Octstr, which is how the case tables say that no file is given:
    // no client CA for the core, or no certificate and key for the bridge.
    static Os file(const std::string &name)
    {
        return Os(name.empty() ? nullptr : octstr_create(certs.path(name).c_str()));
    }

    BasekitScope scope;
    int listener = -1;
    int port = 0;
};

// Each case builds both contexts, lets serve_tls play the core on a second thread and connects
// from this one. A good certificate must carry one message in each direction; a bad one must give
// no connection and a single error line with the reason.
TEST_F(CoreLinkTlsTest, TheCoresCertificateIsVerifiedForTheHost)
{
    struct Case {
        const char *name;
        const char *core_cert; // the core's certificate and key by name
        const char *core_ca;   // "": the core asks for no client certificate
        const char *our_ca;    // the CA file the bridge trusts
        const char *certkey;   // "": the bridge presents none
        // Both the target of the connection and the name or address that the certificate must
        // match.
        const char *host;
        const char *refused; // part of the reason; null: connected
    };
    const Case cases[] = {
        {"verified by address", "core", "", "ca.pem", "", "127.0.0.1", nullptr},
        {"verified by name", "core", "", "ca.pem", "", "localhost", nullptr},
        {"with a client certificate", "core", "ca.pem", "ca.pem", "bridge.both", "127.0.0.1",
         nullptr},
        {"a certificate for another address", "wronghost", "", "ca.pem", "", "127.0.0.1",
         "certificate verification failed: IP address mismatch"},
        {"a certificate for another name", "wronghost", "", "ca.pem", "", "localhost",
         "certificate verification failed: hostname mismatch"},
        {"a certificate of an untrusted CA", "core", "", "otherca.pem", "", "127.0.0.1",
         "certificate verification failed: unable to get local issuer certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Octstr *reason = nullptr;
        TlsContext *core = tls_server_context_create(file(std::string(c.core_cert) + ".pem"),
                                                     file(std::string(c.core_cert) + ".key"),
                                                     file(c.core_ca), &reason);
        ASSERT_NE(nullptr, core) << str(reason);
        TlsContext *ours = tls_client_context_create(file(c.our_ca), file(c.certkey), &reason);
        ASSERT_NE(nullptr, ours) << str(reason);
        // The connect call takes no context argument, so the bridge's context has to be set before
        // it.
        corehub_tls_configure(ours, 5.0);

        Msg *sms_msg = sample_sms();
        // Framed ahead of time, as write_to_corehub_real destroys sms_msg.
        const std::string sent = frame(packed(sms_msg));
        Msg *hb = msg_create(heartbeat);
        hb->heartbeat.load = 17;
        const std::string reply = frame(packed(hb));
        CoreSide side;
        // The handshake needs both sides running at once, hence the thread. It uses side, core,
        // sent and reply by reference, so they must outlive the join below.
        std::thread core_thread([&] { side = serve_tls(listener, core, sent.size(), reply); });

        testing::internal::CaptureStderr();
        Connection *conn = connect_to_corehub_real(octstr_imm(c.host), port, 1, nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        const std::string at =
            "corehub at " + std::string(c.host) + " port " + std::to_string(port);
        if (c.refused == nullptr) {
            ASSERT_NE(nullptr, conn) << log;
            EXPECT_EQ(std::vector<std::string>{"INFO: Connected to " + at + "."}, log_texts(log));
            EXPECT_EQ(1, conn_is_tls(conn));
            // Both ways, the bytes the other side sees are the plain frames.
            write_to_corehub_real(conn, sms_msg);
            Msg *got = nullptr;
            EXPECT_EQ(0, read_from_corehub_real(conn, &got, 5.0));
            EXPECT_EQ(reply, got != nullptr ? frame(packed(got)) : "");
            msg_destroy(got);
            // Closing the bridge's end lets serve_tls leave its last read loop; without it the
            // join would wait for the receive time-out.
            conn_destroy(conn);
        } else {
            EXPECT_EQ(nullptr, conn);
            std::vector<std::string> lines = log_texts(log);
            ASSERT_EQ(1u, lines.size()) << log;
            const std::string want =
                "ERROR: Could not connect to " + at + ": TLS handshake failed: ";
            EXPECT_EQ(want, lines[0].substr(0, want.size())) << lines[0];
            // The search starts behind the fixed prefix, so the match must lie in the reason
            // itself.
            EXPECT_NE(std::string::npos, lines[0].find(c.refused, want.size())) << lines[0];
            // Nothing was written in this branch, so the message still belongs to the test.
            msg_destroy(sms_msg);
            conn_destroy(conn);
        }
        // side is filled by the thread and may be read only after this.
        core_thread.join();
        // Both ends must agree: when the bridge refuses the certificate, the core's handshake must
        // fail too.
        EXPECT_EQ(c.refused == nullptr, side.handshaken) << side.reason;
        if (c.refused == nullptr) {
            EXPECT_EQ(sent, side.got);
        }
        msg_destroy(hb);
        // Destroyed only after the connection is gone and the core's thread, which uses the other
        // context, has ended.
        tls_context_destroy(ours);
        tls_context_destroy(core);
    }
}

// A core that takes the connection and never answers the handshake is
// given up after the configured time; a stop (a wakeup of the connecting
// thread) ends the wait at once, with no error line; without a context
// nothing is sent at all.
TEST_F(CoreLinkTlsTest, AHandshakeEndsByItsTimeOrAStop)
{
    Octstr *reason = nullptr;
    TlsContext *ours = tls_client_context_create(file("ca.pem"), nullptr, &reason);
    ASSERT_NE(nullptr, ours) << str(reason);
    const std::string failed = "ERROR: Could not connect to corehub at 127.0.0.1 port " +
                               std::to_string(port) + ": TLS handshake failed: ";

    struct Attempt {
        Connection *conn = nullptr;
        double took = 0;
        std::string log;
    };
    // Static because the thread function is a plain function pointer and its lambda can capture
    // nothing; the result and the port travel through these two variables.
    static Attempt attempt;
    static int attempt_port;
    attempt_port = port;
    auto connect = [](void *) {
        auto start = Clock::now();
        attempt.conn = connect_to_corehub_real(octstr_imm("127.0.0.1"), attempt_port, 1, nullptr);
        attempt.took = seconds_since(start);
    };
    struct Case {
        const char *name;
        TlsContext *ctx;
        double limit;
        double wake_after; // < 0: no stop
        double min_took, max_took;
        const char *error; // the reason's start; null: no error line
    };
    // The time windows tell the causes apart. The silent core must use up its limit of 1 s, less
    // 0.1 s of slack. The stop comes at 0.3 s and must end the attempt within 2 s, far below its
    // limit of 10 s. Without a context the call must fail within 0.5 s, without waiting for the
    // limit.
    const Case cases[] = {
        {"silent core", ours, 1.0, -1, 0.9, 2.5, "no TLS handshake within 1"},
        {"stopped", ours, 10.0, 0.3, 0.2, 2.0, nullptr},
        {"no context", nullptr, 10.0, -1, 0.0, 0.5, "no TLS client context is configured"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corehub_tls_configure(c.ctx, c.limit);
        // Clears what the case before left, so an old connection, time or log cannot be taken for
        // this one's.
        attempt = Attempt();
        testing::internal::CaptureStderr();
        // The unary plus turns the lambda into the function pointer that is passed on.
        long thread = gwthread_create(+connect, nullptr);
        ASSERT_GE(thread, 0);
        if (c.wake_after >= 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.wake_after));
            gwthread_wakeup(thread);
        }
        // After the join the thread no longer writes to attempt, so the checks below can read it
        // without a lock.
        gwthread_join(thread);
        attempt.log = testing::internal::GetCapturedStderr();
        // The core's end of the connection, which the kernel accepted.
        int core = accept(listener, nullptr, nullptr);
        // Taking the connection off the queue also keeps it from being accepted in place of the
        // next case's.
        if (core >= 0)
            close(core);
        EXPECT_EQ(nullptr, attempt.conn);
        EXPECT_GE(attempt.took, c.min_took);
        EXPECT_LE(attempt.took, c.max_took);
        std::vector<std::string> lines = log_texts(attempt.log);
        if (c.error == nullptr) {
            // A stop shows only in the null connection; the log must stay empty.
            EXPECT_EQ(std::vector<std::string>{}, lines) << attempt.log;
        } else {
            const std::string want = failed + c.error;
            ASSERT_EQ(1u, lines.size()) << attempt.log;
            // Compares the start of the line alone, so whatever follows the given part of the
            // reason is left open.
            EXPECT_EQ(want, lines[0].substr(0, want.size())) << attempt.log;
        }
        conn_destroy(attempt.conn);
    }
    tls_context_destroy(ours);
}

} // namespace
