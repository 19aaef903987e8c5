// Connections over real loopback TCP: framing, lines and other read units,
// output buffering, waiting and flushing, end of file, concurrent reading
// and writing, opening forms, claiming and destruction.
#include "basekit/conn.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// Takes ownership of `os`: its bytes, or "<null>".
std::string take(Octstr *os)
{
    if (os == nullptr)
        return "<null>";
    std::string s = str(os);
    octstr_destroy(os);
    return s;
}

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += (char)b;
    return s;
}

// A Connection to a loopback listener and the raw, blocking peer socket on
// the other end, which the test drives byte by byte.
struct ConnTest : testing::Test {
    BasekitScope scope;
    int listener = -1;
    int port = 0;
    Connection *conn = nullptr;
    int peer = -1;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);

        conn = conn_open_tcp(octstr_imm("127.0.0.1"), port, nullptr);
        ASSERT_NE(conn, nullptr);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }

    void TearDown() override
    {
        conn_destroy(conn);
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
    }

    void send_peer(const std::string &data)
    {
        ASSERT_EQ((ssize_t)data.size(), write(peer, data.data(), data.size()));
    }

    // Waits until the bytes the peer sent have been read into the input
    // buffer (conn_wait reads on readability).
    void absorb(long expected_inbuf)
    {
        auto start = Clock::now();
        while (conn_inbuf_len(conn) < expected_inbuf && seconds_since(start) < 2.0)
            conn_wait(conn, 0.1);
        ASSERT_EQ(expected_inbuf, conn_inbuf_len(conn));
    }

    // A fresh connection with a frame limit (none for 0) whose input buffer
    // holds `sent`; standard error is captured from here.
    void buffer_case(long max, const std::string &sent)
    {
        TearDown();
        SetUp();
        if (max > 0)
            conn_set_max_frame(conn, max);
        testing::internal::CaptureStderr();
        send_peer(sent);
        absorb((long)sent.size());
    }

    // Reads up to `n` bytes the peer has received within `timeout` seconds.
    std::string peer_receive(size_t n, double timeout = 2.0)
    {
        return receive_from(peer, n, timeout);
    }

    bool peer_has_data(int ms)
    {
        struct pollfd p = {peer, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // The next frame body, waiting with conn_wait in between.
    std::string read_frame(double timeout = 2.0)
    {
        auto start = Clock::now();
        for (;;) {
            Octstr *body = conn_read_withlen(conn);
            if (body != nullptr || seconds_since(start) > timeout || conn_eof(conn))
                return take(body);
            conn_wait(conn, 0.1);
        }
    }
};

TEST_F(ConnTest, ReadWithlenFraming)
{
    struct Case {
        const char *name;
        std::vector<std::string> segments; // each sent and absorbed in turn
        std::vector<std::string> bodies;   // frames expected after all segments
        long bad_frame;                    // declared length that ended the reading, or 0
        std::string rest;                  // input left over afterwards
    };
    // A negative length ends the reading for good: the input is dropped,
    // the connection reports an error and one error line names the length.
    const Case cases[] = {
        {"zero length", {bytes({0, 0})}, {}, 0, bytes({0, 0})},
        {"zero length completed", {bytes({0, 0}), bytes({0, 0})}, {""}, 0, ""},
        {"negative prefix", {bytes({0xff, 0, 0, 0, 0, 0, 0, 2}) + "hi"}, {}, -16777216, ""},
        {"a second negative prefix is not looked at",
         {bytes({0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe}) + frame("ok")},
         {},
         -2147483648L,
         ""},
        {"frames before a negative prefix are read",
         {frame("one") + frame("two") + bytes({0xff, 0xff, 0xff, 0xfe}) + frame("ok")},
         {"one", "two"},
         -2,
         ""},
        {"negative prefix with partial frame behind it",
         {bytes({0x80, 0, 0, 1}) + frame("abcdef").substr(0, 6)},
         {},
         -2147483647L,
         ""},
        {"split frame keeps next frame",
         {frame("hello world").substr(0, 3), frame("hello world").substr(3, 5),
          frame("hello world").substr(8) + frame("next").substr(0, 5)},
         {"hello world"},
         0,
         frame("next").substr(0, 5)},
        {"back to back frames",
         {frame("one") + frame("") + frame("three")},
         {"one", "", "three"},
         0,
         ""},
        // A huge length keeps the bytes buffered instead of allocating it.
        {"huge length",
         {bytes({0x7f, 0xff, 0xff, 0xff}) + "abc"},
         {},
         0,
         bytes({0x7f, 0xff, 0xff, 0xff}) + "abc"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();

        testing::internal::CaptureStderr();
        long sent = 0;
        std::vector<std::string> got;
        for (size_t i = 0; i < c.segments.size(); i++) {
            send_peer(c.segments[i]);
            sent += (long)c.segments[i].size();
            absorb(sent); // nothing is consumed while frames stay incomplete
            if (i + 1 < c.segments.size()) {
                // Every prefix of an incomplete frame yields null.
                Octstr *early = conn_read_withlen(conn);
                ASSERT_EQ(nullptr, early) << take(early);
            }
        }
        for (;;) {
            Octstr *body = conn_read_withlen(conn);
            if (body == nullptr)
                break;
            got.push_back(take(body));
        }
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(c.bodies, got);
        EXPECT_EQ(c.bad_frame, conn_bad_frame(conn));
        EXPECT_EQ(c.bad_frame != 0, conn_error(conn) != 0);
        EXPECT_EQ(c.bad_frame != 0 ? 1 : 0, count_of(log, "conn_read_withlen: got negative"))
            << log;
        if (c.bad_frame != 0) {
            std::string line = "ERROR: conn_read_withlen: got negative length " +
                               std::to_string(c.bad_frame) + ", not reading further";
            EXPECT_EQ(1, count_of(log, line)) << log;
        }
        EXPECT_EQ((long)c.rest.size(), conn_inbuf_len(conn));
        EXPECT_EQ(c.rest.empty() ? "<null>" : c.rest, take(conn_read_everything(conn)));
    }
}

// A stream of negative lengths gives one error line, not one per prefix,
// and the connection reads nothing more once its framing has failed.
TEST_F(ConnTest, NegativeLengthFloodGivesOneLineAndEndsTheReading)
{
    testing::internal::CaptureStderr();
    send_peer(std::string(65536, '\xff'));
    auto start = Clock::now();
    while (conn_error(conn) == 0 && seconds_since(start) < 2.0) {
        Octstr *body = conn_read_withlen(conn);
        ASSERT_EQ(nullptr, body) << take(body);
        conn_wait(conn, 0.1);
    }
    send_peer(frame("late"));
    for (int i = 0; i < 5; i++) {
        conn_wait(conn, 0.05);
        EXPECT_EQ("<null>", take(conn_read_withlen(conn)));
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(0, conn_error(conn));
    EXPECT_EQ(-1, conn_bad_frame(conn));
    EXPECT_EQ(0, conn_inbuf_len(conn));
    EXPECT_EQ(1, count_of(log, "conn_read_withlen: got negative")) << log.substr(0, 2000);
    EXPECT_EQ(
        1, count_of(log, "ERROR: conn_read_withlen: got negative length -1, not reading further"))
        << log.substr(0, 2000);
}

// A frame above the connection's maximum ends the reading as soon as its
// prefix is seen: nothing of it is buffered, the socket is read no more,
// and the connection leaves the line to its owner.
TEST_F(ConnTest, MaxFrameEndsTheReadingAtTheDeclaredLength)
{
    struct Case {
        const char *name;
        long max;
        std::string sent;
        std::vector<std::string> bodies;
        long bad_frame;
    };
    const Case cases[] = {
        {"no limit by default", 0, frame(std::string(5000, 'a')), {std::string(5000, 'a')}, 0},
        {"at the limit", 10, frame("0123456789") + frame(""), {"0123456789", ""}, 0},
        {"above the limit", 10, frame("ok") + frame("0123456789A") + frame("x"), {"ok"}, 11},
        {"declared only", 1000, bytes({0x12, 0x34, 0x56, 0x78}) + "abc", {}, 0x12345678},
        {"negative below any limit", 1000, bytes({0xff, 0xff, 0xff, 0xf0}), {}, -16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_case(c.max, c.sent);
        std::vector<std::string> got;
        for (Octstr *body; (body = conn_read_withlen(conn)) != nullptr;)
            got.push_back(take(body));
        // More input after the error is left in the socket.
        send_peer(frame("late"));
        conn_wait(conn, 0.1);
        std::string late = take(conn_read_withlen(conn));
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(c.bodies, got);
        EXPECT_EQ(c.bad_frame, conn_bad_frame(conn));
        EXPECT_EQ(c.bad_frame != 0, conn_error(conn) != 0);
        if (c.bad_frame != 0) {
            EXPECT_EQ("<null>", late);
            EXPECT_EQ(0, conn_inbuf_len(conn));
        } else {
            EXPECT_EQ("late", late);
        }
        EXPECT_EQ(c.bad_frame < 0 ? 1 : 0, count_of(log, "ERROR:")) << log;
    }
}

// A view shows the whole frames buffered where they lie, after one read of
// the socket when none is whole; consuming passes over the front of it. A
// frame the reading refuses ends the view before it, so that the whole
// frames in front of it are not lost, and is met once they are consumed.
TEST_F(ConnTest, FramesViewShowsWholeFramesAndConsumeTakesThem)
{
    struct Step {
        long consume;     // bytes consumed before the view
        long frames;      // the view's frames
        std::string data; // and its bytes
        long bad_frame;   // conn_bad_frame afterwards
    };
    struct Case {
        const char *name;
        long max;
        std::string sent;
        std::vector<Step> steps;
        int lines; // error lines in all
        std::string rest;
    };
    const std::string one = frame("one"), two = frame("two"), empty = frame("");
    const std::string partial = frame("dddd").substr(0, 5);
    const Case cases[] = {
        {"whole frames, a partial one stays",
         0,
         one + empty + two + partial,
         {{0, 3, one + empty + two, 0}, {(long)(one + empty + two).size(), 0, "", 0}},
         0,
         partial},
        {"consumed a frame at a time",
         0,
         one + two,
         {{0, 2, one + two, 0}, {(long)one.size(), 1, two, 0}, {(long)two.size(), 0, "", 0}},
         0,
         ""},
        {"a prefix alone", 0, bytes({0, 0, 0, 3}), {{0, 0, "", 0}}, 0, bytes({0, 0, 0, 3})},
        {"at the limit",
         10,
         frame("0123456789") + empty,
         {{0, 2, frame("0123456789") + empty, 0}},
         0,
         frame("0123456789") + empty},
        {"a frame above the limit behind whole ones",
         10,
         one + frame("0123456789A") + two,
         {{0, 1, one, 0}, {(long)one.size(), 0, "", 11}},
         0,
         ""},
        {"a negative prefix behind whole ones",
         0,
         one + bytes({0xff, 0xff, 0xff, 0xfe}) + two,
         {{0, 1, one, 0}, {(long)one.size(), 0, "", -2}},
         1,
         ""},
        {"a frame above the limit first", 10, frame("0123456789AB"), {{0, 0, "", 12}}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_case(c.max, c.sent);
        for (const Step &step : c.steps) {
            if (step.consume > 0)
                conn_consume(conn, step.consume);
            ConnFrames view;
            EXPECT_EQ(step.frames, conn_frames_view(conn, &view));
            EXPECT_EQ(step.data,
                      std::string(view.data == nullptr ? "" : view.data, (size_t)view.length));
            EXPECT_EQ(step.bad_frame, conn_bad_frame(conn));
            EXPECT_EQ(step.bad_frame != 0, conn_error(conn) != 0);
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.lines, count_of(log, "ERROR:")) << log;
        EXPECT_EQ((long)c.rest.size(), conn_inbuf_len(conn));
        EXPECT_EQ(c.rest.empty() ? "<null>" : c.rest, take(conn_read_everything(conn)));
    }
}

// A view reads the socket once when nothing whole is buffered, and the
// other read units go on where consuming left the input.
TEST_F(ConnTest, FramesViewReadsOnceAndMixesWithOtherReads)
{
    ConnFrames view;
    EXPECT_EQ(0, conn_frames_view(conn, &view)); // nothing sent: one read, no wait
    EXPECT_EQ(0, view.length);
    send_peer(frame("a") + frame("b") + frame("c"));
    auto start = Clock::now();
    long frames = 0;
    while (frames == 0 && seconds_since(start) < 2.0)
        frames = conn_frames_view(conn, &view);
    ASSERT_EQ(3, frames);
    conn_consume(conn, (long)frame("a").size());
    EXPECT_EQ("b", take(conn_read_withlen(conn)));
    EXPECT_EQ(1, conn_frames_view(conn, &view));
    EXPECT_EQ(frame("c"), std::string(view.data, (size_t)view.length));
    conn_consume(conn, view.length);
    EXPECT_EQ(0, conn_inbuf_len(conn));
    EXPECT_EQ("<null>", take(conn_read_withlen(conn)));
}

TEST(ConnDeathTest, ConsumingMoreThanIsAvailablePanics)
{
    EXPECT_EXIT(
        {
            basekit_init();
            int port = 0;
            listen_on_loopback(&port);
            conn_consume(conn_open_tcp(octstr_imm("127.0.0.1"), port, nullptr), 1);
        },
        testing::ExitedWithCode(1),
        "PANIC: basekit/conn\\.cpp:[0-9]+: unlocked_skip: " +
            re_literal("Assertion `unlocked_inbuf_len(conn) >= length' failed."));
}

// While the socket holds more than a read takes, each read asks for twice
// as much as the one before, up to 32 KiB, and the reads go back to 4096
// bytes once one brings less: a stream costs fewer system calls, a trickle
// no larger buffers.
TEST_F(ConnTest, ReadsGrowWhileTheSocketHoldsMore)
{
    // The whole frame waits in the socket before the first read, so that
    // every read but the last finds more than it asks for.
    const long body = 160 * 1024;
    int fd = conn_descriptor(conn);
    int room = 1 << 20;
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
    std::thread feed([&] { send_peer(frame(std::string(body, 's'))); });
    auto start = Clock::now();
    for (int queued = 0; queued < 4 + body && seconds_since(start) < 2.0;) {
        ASSERT_EQ(0, ioctl(fd, FIONREAD, &queued));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One read per view while the frame is not whole.
    std::vector<long> reads;
    ConnFrames view;
    long before = conn_inbuf_len(conn);
    start = Clock::now();
    while (conn_frames_view(conn, &view) == 0 && seconds_since(start) < 5.0) {
        long now = conn_inbuf_len(conn);
        if (now > before)
            reads.push_back(now - before);
        else
            conn_wait(conn, 0.1);
        before = now;
    }
    ASSERT_EQ(4 + body, view.length);
    ASSERT_GE(reads.size(), 4u);
    EXPECT_EQ(4096, reads[0]);
    long largest = 0;
    for (long r : reads)
        largest = std::max(largest, r);
    EXPECT_EQ(32 * 1024, largest);
    EXPECT_LT(reads.size(), (size_t)(body / 4096 / 2));
    feed.join();
    conn_consume(conn, view.length);

    // A trickle: back to reads of 4096 bytes, which take a 4096-byte
    // burst whole and no more of a larger one.
    send_peer("x");
    absorb(1);
    send_peer(std::string(8192, 'y'));
    start = Clock::now();
    while (conn_inbuf_len(conn) == 1 && seconds_since(start) < 2.0)
        conn_wait(conn, 0.1);
    EXPECT_EQ(1 + 4096, conn_inbuf_len(conn));
}

TEST_F(ConnTest, WriteWithlenPutsBigEndianPrefix)
{
    std::string body(300, 'x');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26);
    Octstr *os = octstr_create_from_data(body.data(), (long)body.size());
    EXPECT_EQ(0, conn_write_withlen(conn, os));
    octstr_destroy(os);

    std::string got = peer_receive(304);
    ASSERT_EQ(304u, got.size());
    EXPECT_EQ(bytes({0x00, 0x00, 0x01, 0x2c}), got.substr(0, 4));
    EXPECT_EQ(body, got.substr(4));

    // An empty body is just the prefix.
    os = octstr_create("");
    EXPECT_EQ(0, conn_write_withlen(conn, os));
    octstr_destroy(os);
    EXPECT_EQ(bytes({0, 0, 0, 0}), peer_receive(4));
}

TEST_F(ConnTest, OutputBufferingHoldsSmallWritesUntilThreshold)
{
    conn_set_output_buffering(conn, 1000);
    EXPECT_EQ(1, conn_write_data(conn, "0123456789", 10));
    EXPECT_EQ(10, conn_outbuf_len(conn));
    EXPECT_FALSE(peer_has_data(100));

    conn_set_output_buffering(conn, 0);
    EXPECT_EQ(0, conn_outbuf_len(conn));
    EXPECT_EQ("0123456789", peer_receive(10));

    // Pending output reaching the threshold exactly is sent in one go.
    conn_set_output_buffering(conn, 1000);
    std::string chunk(10, 'z');
    for (int i = 0; i < 99; i++)
        ASSERT_EQ(1, conn_write_data(conn, chunk.data(), 10)) << i;
    EXPECT_EQ(990, conn_outbuf_len(conn));
    EXPECT_FALSE(peer_has_data(50));
    Octstr *os = octstr_create_from_data(chunk.data(), 10);
    EXPECT_EQ(0, conn_write(conn, os));
    octstr_destroy(os);
    EXPECT_EQ(std::string(1000, 'z'), peer_receive(1000));
}

TEST_F(ConnTest, WritePendingSendsBelowThresholdAndKeepsIt)
{
    EXPECT_EQ(0, conn_write_pending(conn)); // nothing pending
    conn_set_output_buffering(conn, 1000);
    EXPECT_EQ(1, conn_write_data(conn, "abc", 3));
    EXPECT_FALSE(peer_has_data(50));
    EXPECT_EQ(0, conn_write_pending(conn));
    EXPECT_EQ(0, conn_outbuf_len(conn));
    EXPECT_EQ("abc", peer_receive(3));
    // The threshold stays: the next small write is held again.
    EXPECT_EQ(1, conn_write_data(conn, "de", 2));
    EXPECT_FALSE(peer_has_data(50));
    EXPECT_EQ(0, conn_write_pending(conn));
    EXPECT_EQ("de", peer_receive(2));
}

TEST_F(ConnTest, WaitReportsActivityTimeoutAndWakeup)
{
    // Input arriving.
    send_peer("ping");
    auto start = Clock::now();
    EXPECT_EQ(0, conn_wait(conn, 5.0));
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ("ping", take(conn_read_everything(conn)));

    // Pending output is sent without waiting.
    conn_set_output_buffering(conn, 1000);
    conn_write_data(conn, "pending", 7);
    start = Clock::now();
    EXPECT_EQ(0, conn_wait(conn, 5.0));
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(0, conn_outbuf_len(conn));
    EXPECT_EQ("pending", peer_receive(7));

    // Idle: the timeout.
    start = Clock::now();
    EXPECT_EQ(1, conn_wait(conn, 0.3));
    double idle = seconds_since(start);
    EXPECT_GE(idle, 0.25);
    EXPECT_LT(idle, 1.5);

    // A wakeup from another thread ends a long wait at once.
    struct Waiter {
        Connection *conn;
        std::atomic<int> result{-2};
        std::atomic<bool> started{false};
    } w{conn};
    long t = gwthread_create_real(
        [](void *arg) {
            Waiter *self = static_cast<Waiter *>(arg);
            self->started = true;
            self->result = conn_wait(self->conn, 10.0);
        },
        "conn_test:waiter", &w);
    ASSERT_GE(t, 0);
    while (!w.started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = Clock::now();
    gwthread_wakeup(t);
    gwthread_join(t);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(1, w.result.load());
}

TEST_F(ConnTest, EndOfFileLeavesBufferedInputReadable)
{
    send_peer(frame("first") + "line one\r\nline two\n" + frame("last"));
    close(peer);
    peer = -1;

    auto start = Clock::now();
    while (!conn_eof(conn) && seconds_since(start) < 2.0)
        ASSERT_NE(-1, conn_wait(conn, 0.5));
    ASSERT_EQ(1, conn_eof(conn));
    EXPECT_EQ(0, conn_error(conn));

    EXPECT_EQ("first", take(conn_read_withlen(conn)));
    EXPECT_EQ("line one", take(conn_read_line(conn)));
    EXPECT_EQ("line two", take(conn_read_line(conn)));
    EXPECT_EQ("last", take(conn_read_withlen(conn)));
    EXPECT_EQ("<null>", take(conn_read_withlen(conn)));
    EXPECT_EQ("<null>", take(conn_read_everything(conn)));
    EXPECT_EQ(1, conn_eof(conn));
    EXPECT_EQ(0, conn_error(conn));
}

TEST_F(ConnTest, ReadUnits)
{
    struct Case {
        const char *name;
        std::string input;
        Octstr *(*read)(Connection *);
        std::vector<std::string> units; // until the first null
        std::string rest;
    };
    const Case cases[] = {
        {"line with CRLF", "abc\r\n", conn_read_line, {"abc"}, ""},
        {"line without LF", "abc", conn_read_line, {}, "abc"},
        {"only one CR removed", "a\r\r\n\nb", conn_read_line, {"a\r", ""}, "b"},
        {"fixed 4",
         "abcdefghij",
         [](Connection *c) { return conn_read_fixed(c, 4); },
         {"abcd", "efgh"},
         "ij"},
        {"fixed 0", "abc", [](Connection *c) { return conn_read_fixed(c, 0); }, {}, "abc"},
        {"everything", "all of it", conn_read_everything, {"all of it"}, ""},
        {"packet with start mark",
         "junk<one>x<two",
         [](Connection *c) { return conn_read_packet(c, '<', '>'); },
         {"<one>"},
         "<two"},
        {"packet without start mark found",
         "no marks here",
         [](Connection *c) { return conn_read_packet(c, '<', '>'); },
         {},
         ""},
        {"packet without start mark",
         "ab;cd;e",
         [](Connection *c) { return conn_read_packet(c, -1, ';'); },
         {"ab;", "cd;"},
         "e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        send_peer(c.input);
        absorb((long)c.input.size());
        std::vector<std::string> got;
        for (;;) {
            Octstr *unit = c.read(conn);
            if (unit == nullptr)
                break;
            got.push_back(take(unit));
        }
        EXPECT_EQ(c.units, got);
        EXPECT_EQ((long)c.rest.size(), conn_inbuf_len(conn));
    }
}

TEST_F(ConnTest, OneThreadReadsWhileAnotherWrites)
{
    // The peer echoes everything back.
    std::thread echo([fd = peer] {
        char buf[8192];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                return;
            for (ssize_t off = 0; off < r;) {
                ssize_t w = write(fd, buf + off, r - off);
                if (w <= 0)
                    return;
                off += w;
            }
        }
    });

    constexpr int frames = 300;
    struct Reader {
        Connection *conn;
        int ok = 0;
        std::string first_bad;
    } reader{conn, 0, ""};
    long t = gwthread_create_real(
        [](void *arg) {
            Reader *r = static_cast<Reader *>(arg);
            auto start = Clock::now();
            while (r->ok < frames && seconds_since(start) < 10.0) {
                Octstr *body = conn_read_withlen(r->conn);
                if (body == nullptr) {
                    if (conn_eof(r->conn) || conn_error(r->conn))
                        break;
                    conn_wait(r->conn, 0.2);
                    continue;
                }
                std::string want = "frame " + std::to_string(r->ok) + std::string(r->ok * 7, '.');
                if (take(body) != want) {
                    r->first_bad = want;
                    break;
                }
                r->ok++;
            }
        },
        "conn_test:reader", &reader);
    ASSERT_GE(t, 0);

    for (int i = 0; i < frames; i++) {
        std::string body = "frame " + std::to_string(i) + std::string(i * 7, '.');
        Octstr *os = octstr_create_from_data(body.data(), (long)body.size());
        ASSERT_NE(-1, conn_write_withlen(conn, os));
        octstr_destroy(os);
    }
    EXPECT_EQ(0, conn_flush(conn));

    gwthread_join(t);
    EXPECT_EQ(frames, reader.ok) << reader.first_bad;
    EXPECT_EQ(0, conn_error(conn));

    shutdown(peer, SHUT_RDWR);
    echo.join();
}

TEST_F(ConnTest, FlushSendsEverythingOrStopsOnWakeup)
{
    // Far more than the socket buffers hold: the write leaves output pending.
    std::string big(8 << 20, 'q');
    EXPECT_EQ(1, conn_write_data(conn, big.data(), (long)big.size()));
    long pending = conn_outbuf_len(conn);
    EXPECT_GT(pending, 0);

    // The peer does not read: flush waits until woken, then reports 1.
    struct Flusher {
        Connection *conn;
        std::atomic<int> result{-2};
    } f{conn};
    auto flush_in_thread = [](void *arg) {
        Flusher *self = static_cast<Flusher *>(arg);
        self->result = conn_flush(self->conn);
    };
    long t = gwthread_create_real(flush_in_thread, "conn_test:flusher", &f);
    ASSERT_GE(t, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(-2, f.result.load());
    gwthread_wakeup(t);
    gwthread_join(t);
    EXPECT_EQ(1, f.result.load());
    EXPECT_GT(conn_outbuf_len(conn), 0);

    // With a reading peer it returns 0 once everything is out.
    std::string got;
    std::thread drain([&] { got = peer_receive(big.size(), 10.0); });
    EXPECT_EQ(0, conn_flush(conn));
    EXPECT_EQ(0, conn_outbuf_len(conn));
    drain.join();
    EXPECT_EQ(big.size(), got.size());
    EXPECT_TRUE(got == big);
}

// A buffer that a burst made large gives back all but 64 KiB of its room
// once it has drained; one that stayed below that keeps what it has.
TEST_F(ConnTest, DrainedBuffersGiveBackTheRoomOfABurst)
{
    const long keep = 64 * 1024;
    struct Case {
        const char *name;
        long bytes;     // written to the peer, and read back from it
        long max_after; // the largest capacity allowed once drained
        long min_after; // the smallest
    };
    const std::vector<Case> cases = {
        {"small burst keeps its room", 32 * 1024, keep, 32 * 1024},
        {"just above the reserve", keep + 4096, keep, keep},
        {"large burst", 8 << 20, keep, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Output: written while the peer does not read, then flushed to a
        // reading peer.
        std::string out(c.bytes, 'o');
        conn_write_data(conn, out.data(), c.bytes);
        // The waits are long: 8 MiB under a sanitizer on a busy machine
        // has taken more than 10 s; the room given back is what is checked.
        std::string got;
        std::thread drain([&] { got = peer_receive(out.size(), 60.0); });
        EXPECT_EQ(0, conn_flush(conn));
        drain.join();
        EXPECT_EQ(out.size(), got.size());
        EXPECT_EQ(0, conn_outbuf_len(conn));
        EXPECT_LE(conn_outbuf_capacity(conn), c.max_after);
        EXPECT_GE(conn_outbuf_capacity(conn), c.min_after);

        // Input: one frame of the burst's size, read whole.
        std::string body(c.bytes - 4, 'i');
        std::thread feed([&] { send_peer(frame(body)); });
        EXPECT_EQ(body, read_frame(60.0));
        feed.join();
        EXPECT_EQ(0, conn_inbuf_len(conn));
        EXPECT_LE(conn_inbuf_capacity(conn), c.max_after);
        EXPECT_GE(conn_inbuf_capacity(conn), c.min_after);
    }
}

TEST_F(ConnTest, DestroyMakesOneAttemptToSendPendingOutput)
{
    std::string big(8 << 20, 'd');
    EXPECT_EQ(1, conn_write_data(conn, big.data(), (long)big.size()));
    auto start = Clock::now();
    conn_destroy(conn);
    conn = nullptr;
    EXPECT_LT(seconds_since(start), 1.0);

    // The peer gets some of it and then the end of the stream.
    std::string got = peer_receive(big.size(), 5.0);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), big.size());
    char c;
    EXPECT_EQ(0, read(peer, &c, 1));
}

TEST_F(ConnTest, WriteToResetPeerFailsAndSetsError)
{
    struct linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    peer = -1;
    // Wait for the reset to arrive.
    gwthread_pollfd(conn_descriptor(conn), POLLIN, 1.0);

    testing::internal::CaptureStderr();
    int result = conn_write_data(conn, "x", 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, result) << log;
    EXPECT_NE(std::string::npos, log.find("ERROR: Error writing 1 octets to fd")) << log;
    EXPECT_EQ(1, conn_error(conn));
    EXPECT_EQ(-1, conn_wait(conn, 1.0));
}

TEST_F(ConnTest, WrapFdMakesSocketNonBlocking)
{
    int fd = conn_descriptor(conn);
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, conn_descriptor(nullptr));
    EXPECT_EQ(0, conn_check_connected(conn));

    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, conn_wrap_fd(-1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("ERROR: ")) << log;
}

TEST_F(ConnTest, OpeningForms)
{
    // Blocking connect to a port without listener.
    testing::internal::CaptureStderr();
    int closed = free_loopback_port();
    EXPECT_EQ(nullptr, conn_open_tcp(octstr_imm("127.0.0.1"), closed, nullptr));

    // Non-blocking connect to the listener: pending or done at once, and
    // confirmed by conn_finish_connect once writable.
    Connection *nb = conn_open_tcp_nb(octstr_imm("127.0.0.1"), port, nullptr);
    ASSERT_NE(nb, nullptr);
    int other = accept(listener, nullptr, nullptr);
    ASSERT_GE(other, 0);
    if (conn_check_connected(nb) == -1) {
        EXPECT_NE(0, gwthread_pollfd(conn_descriptor(nb), POLLOUT, 2.0) & POLLOUT);
        EXPECT_EQ(0, conn_finish_connect(nb));
    }
    EXPECT_EQ(0, conn_check_connected(nb));
    EXPECT_EQ(0, conn_write_data(nb, "nb", 2));
    char buf[2];
    EXPECT_EQ(2, read(other, buf, 2));
    conn_destroy(nb);
    close(other);

    // Non-blocking connect to nothing: refused at once or on completion.
    Connection *refused = conn_open_tcp_nb(octstr_imm("127.0.0.1"), closed, nullptr);
    if (refused != nullptr) {
        ASSERT_EQ(-1, conn_check_connected(refused));
        gwthread_pollfd(conn_descriptor(refused), POLLOUT, 2.0);
        EXPECT_EQ(-1, conn_finish_connect(refused));
        EXPECT_EQ(-1, conn_check_connected(refused));
        conn_destroy(refused);
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(ConnTest, ClaimedConnection)
{
    conn_claim(conn);
    send_peer(frame("mine"));
    EXPECT_EQ("mine", read_frame());
    EXPECT_EXIT(conn_claim(conn), testing::ExitedWithCode(1),
                re_panic("Connection is being claimed twice!"));

    // Another thread touching a claimed connection ends the process.
    EXPECT_EXIT(
        {
            long t = gwthread_create_real(
                [](void *arg) { conn_inbuf_len(static_cast<Connection *>(arg)); },
                "conn_test:intruder", conn);
            gwthread_join(t);
        },
        testing::ExitedWithCode(1),
        re_panic("basekit/conn.cpp:") + "[0-9]+: lock_in_real: " +
            re_literal("Assertion `gwthread_self() == conn->claiming_thread' failed."));
}

} // namespace
