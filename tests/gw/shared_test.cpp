// The core link over real loopback TCP: connecting, reading framed
// messages with a time-out (pieces, invalid bodies, close, silence),
// writing and delivering, the default connection and the time-stamp check.
#include "gw/shared.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tests/support/testutil.h"

namespace {

std::string packed(const Msg *msg)
{
    Octstr *os = msg_pack(msg);
    std::string s = str(os);
    octstr_destroy(os);
    return s;
}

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
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        // "YYYY-MM-DD HH:MM:SS [pid] [thread] LEVEL: text"
        size_t at = line.find("] ", line.find("] ") + 2);
        if (at == std::string::npos)
            continue;
        std::string text = line.substr(at + 2);
        if (text.rfind("DEBUG: ", 0) != 0)
            out.push_back(text);
    }
    return out;
}

struct CoreLinkTest : testing::Test {
    BasekitScope scope;
    int listener = -1;
    int port = 0;
    Connection *conn = nullptr;
    int core = -1; // the corehub's end, a raw blocking socket

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);

        testing::internal::CaptureStderr();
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
        if (core >= 0)
            close(core);
        close(listener);
    }

    void core_send(const std::string &data)
    {
        ASSERT_EQ((ssize_t)data.size(), write(core, data.data(), data.size()));
    }

    std::string core_receive(size_t want) { return receive_from(core, want, 3.0); }

    // Resets the connection from the core's side and waits until it arrived.
    void core_reset()
    {
        struct linger lg = {1, 0};
        setsockopt(core, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(core);
        core = -1;
        gwthread_pollfd(conn_descriptor(conn), POLLIN, 1.0);
    }
};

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
        TearDown();
        SetUp();
        Msg *sent = sample_sms();
        std::string wire = frame(packed(sent));
        size_t cut = wire.size() / 2;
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
        core_side.join();

        EXPECT_EQ(0, ret);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(packed(sent), packed(got));
        EXPECT_GE(took, c.first_delay + c.gap - 0.1);
        EXPECT_TRUE(log_texts(log).empty()) << log;
        msg_destroy(got);
        msg_destroy(sent);
    }
}

TEST_F(CoreLinkTest, FailuresAndSilence)
{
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
        if (c.close_how == 1) {
            close(core);
            core = -1;
        }

        Msg *got = reinterpret_cast<Msg *>(1);
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        int ret = read_from_corehub_real(conn, &got, c.timeout);
        double took = seconds_since(start);
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(c.result, ret);
        EXPECT_EQ(nullptr, got);
        EXPECT_EQ(c.log, log_texts(log)) << log;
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
    EXPECT_TRUE(lines.back() == "ERROR: Connection to corehub broke." ||
                lines.back() == "ERROR: Error reading from corehub, disconnecting.")
        << log;
}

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
    EXPECT_EQ("ERROR: Couldn't write Msg to corehub.", log_texts(log).back()) << log;

    msg = sample_sms();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, deliver_to_corehub_real(conn, msg));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("ERROR: Couldn't deliver Msg to corehub.", log_texts(log).back()) << log;
    EXPECT_EQ(sms, msg_type(msg));
    msg_destroy(msg);
}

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
    EXPECT_EQ(0, read(other, buf, sizeof buf));
    close(other);
}

TEST_F(CoreLinkTest, DefaultConnectionFailureEndsTheProcess)
{
    int closed = free_loopback_port();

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

} // namespace
