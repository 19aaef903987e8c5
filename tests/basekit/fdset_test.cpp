// The descriptor poller: connections served by callbacks in the poller
// thread, changes made from callbacks during a scan, the listen mask, idle
// timeouts and the poller's messages, over real loopback sockets.
#include "basekit/fdset.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/conn.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// What the callbacks saw, in order; safe to fill from the poller thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;

    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(what);
        cv.notify_all();
    }
    bool wait_for_count(size_t n, double seconds)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds),
                           [&] { return seen.size() >= n; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

// Destroys its set when the scope ends, so that a failed assertion never
// leaves a poller calling callbacks whose data has gone.
struct SetHolder {
    FDSet *set;
    explicit SetHolder(FDSet *s) : set(s) {}
    ~SetHolder() { destroy(); }
    void destroy()
    {
        fdset_destroy(set);
        set = nullptr;
    }
    SetHolder(const SetHolder &) = delete;
    SetHolder &operator=(const SetHolder &) = delete;
};

struct FdsetTest : testing::Test {
    BasekitScope scope;
    int listener = -1;
    int port = 0;
    std::vector<int> fds;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);
    }

    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        close(listener);
    }

    // A connected loopback pair of raw sockets: {ours, peer}.
    std::pair<int, int> raw_pair()
    {
        int ours = connect_to_loopback(port);
        EXPECT_GE(ours, 0);
        int peer = accept(listener, nullptr, nullptr);
        fds.push_back(ours);
        fds.push_back(peer);
        return {ours, peer};
    }

    // A Connection and its raw peer socket.
    std::pair<Connection *, int> conn_pair()
    {
        Connection *conn = conn_open_tcp(octstr_imm("127.0.0.1"), port, nullptr);
        EXPECT_NE(conn, nullptr);
        int peer = accept(listener, nullptr, nullptr);
        fds.push_back(peer);
        return {conn, peer};
    }
};

void send_all(int fd, const std::string &data)
{
    ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
}

// ---- Connections served by callbacks ---------------------------------------

struct Served {
    int index;
    Recorder *rec;
};

// Answers each line: "big" with 2 MB (more than the socket takes at once,
// so the poller has to send the rest as the peer reads), anything else with
// an echo. At end of file it ends its own registration.
void serve_lines(Connection *conn, void *data)
{
    Served *s = static_cast<Served *>(data);
    for (Octstr *line; (line = conn_read_line(conn)) != nullptr; octstr_destroy(line)) {
        std::string text(octstr_get_cstr(line), octstr_len(line));
        s->rec->add(std::to_string(s->index) + ":" + text);
        if (text == "big") {
            std::string big(2 << 20, (char)('a' + s->index));
            conn_write_data(conn, big.data(), (long)big.size());
        } else {
            std::string reply = "echo " + std::to_string(s->index) + " " + text + "\n";
            conn_write_data(conn, reply.data(), (long)reply.size());
        }
    }
    if (conn_eof(conn)) {
        s->rec->add(std::to_string(s->index) + ":eof");
        conn_unregister(conn);
    }
}

TEST_F(FdsetTest, SeveralConnectionsServedByCallbacks)
{
    Recorder rec;
    constexpr int n = 4;
    Connection *conns[n];
    int peers[n];
    Served served[n];
    SetHolder holder(fdset_create());
    FDSet *set = holder.set;
    ASSERT_NE(set, nullptr);
    for (int i = 0; i < n; i++) {
        auto [c, p] = conn_pair();
        conns[i] = c;
        peers[i] = p;
        served[i] = {i, &rec};
        ASSERT_EQ(0, conn_register(conns[i], set, serve_lines, &served[i]));
    }
    // Registering again with the same set only replaces the callback data;
    // another set is refused.
    ASSERT_EQ(0, conn_register(conns[0], set, serve_lines, &served[0]));
    FDSet *other = fdset_create();
    EXPECT_EQ(-1, conn_register(conns[0], other, serve_lines, &served[0]));
    fdset_destroy(other);

    for (int i = n - 1; i >= 0; i--)
        send_all(peers[i], "hello " + std::to_string(i) + "\n");
    for (int i = 0; i < n; i++) {
        std::string want = "echo " + std::to_string(i) + " hello " + std::to_string(i) + "\n";
        EXPECT_EQ(want, receive_from(peers[i], want.size(), 3.0)) << i;
    }

    // A reply larger than the socket buffers is completed by the poller.
    send_all(peers[2], "big\n");
    std::string big = receive_from(peers[2], 2 << 20, 10.0);
    EXPECT_EQ(std::string(2 << 20, 'c'), big);

    // End of file reaches the callback, which unregisters from within.
    shutdown(peers[1], SHUT_WR);
    ASSERT_TRUE(rec.wait_for_count(n + 2, 3.0));
    std::vector<std::string> seen = rec.snapshot();
    EXPECT_EQ("1:eof", seen.back());
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {"0:hello 0", "1:eof",     "1:hello 1",
                                     "2:big",     "2:hello 2", "3:hello 3"};
    EXPECT_EQ(want, seen);

    for (int i = 0; i < n; i++)
        conn_destroy(conns[i]);
}

// ---- Changes from a callback during a scan ----------------------------------

// Entries A, B, C, D ask for nothing at first; the trigger's callback
// switches on writability for all four from inside the poller, so that the
// next cycle sees them ready together and scans them in registration order.
constexpr int kEntries = 4;

struct ScanWorld {
    FDSet *set;
    Recorder rec;
    int fd[kEntries];
    int actor; // the entry whose callback acts on the victim, once
    bool acted;
    int victim;
    bool unregister; // unregister the victim, or switch its writability off
};

struct Entry {
    ScanWorld *world;
    int index;
};

std::string name_of(int index) { return std::string(1, (char)('A' + index)); }

void trigger_cb(int fd, int revents, void *data)
{
    ScanWorld *w = static_cast<ScanWorld *>(data);
    char c;
    if ((revents & POLLIN) && read(fd, &c, 1) == 1) {
        fdset_listen(w->set, fd, POLLIN, 0);
        for (int i = 0; i < kEntries; i++)
            fdset_listen(w->set, w->fd[i], POLLOUT, POLLOUT);
    }
}

void entry_cb(int fd, int revents, void *data)
{
    Entry *e = static_cast<Entry *>(data);
    ScanWorld *w = e->world;
    EXPECT_EQ(w->fd[e->index], fd);
    EXPECT_EQ(POLLOUT, revents & POLLOUT);
    fdset_listen(w->set, fd, POLLOUT, 0);
    if (e->index == w->actor && !w->acted) {
        w->acted = true;
        if (w->unregister)
            fdset_unregister(w->set, w->fd[w->victim]);
        else
            fdset_listen(w->set, w->fd[w->victim], POLLOUT, 0);
    }
    w->rec.add(name_of(e->index));
}

TEST_F(FdsetTest, ChangesFromCallbackDuringScan)
{
    struct Case {
        const char *name;
        int actor, victim;
        bool unregister;
        std::vector<std::string> first_scan;
    };
    const Case cases[] = {
        // Marked and removed after the scan: D, which takes B's place, is
        // still visited, and B's callback is not called.
        {"unregister a later middle entry", 0, 1, true, {"A", "C", "D"}},
        // Removed at once: the scan ends before reaching it.
        {"unregister the last entry", 0, 3, true, {"A", "B", "C"}},
        // Removing A at once would move D into A's slot, behind the scan.
        {"unregister an earlier entry", 2, 0, true, {"A", "B", "C", "D"}},
        {"switch off a later entry's event", 0, 1, false, {"A", "C", "D"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld w;
        Entry entries[kEntries];
        SetHolder holder(fdset_create());
        w.set = holder.set;
        ASSERT_NE(w.set, nullptr);
        w.actor = c.actor;
        w.acted = false;
        w.victim = c.victim;
        w.unregister = c.unregister;
        auto [t, tpeer] = raw_pair();
        fdset_register(w.set, t, POLLIN, trigger_cb, &w);
        for (int i = 0; i < kEntries; i++) {
            w.fd[i] = raw_pair().first;
            entries[i] = {&w, i};
            fdset_register(w.set, w.fd[i], 0, entry_cb, &entries[i]);
        }
        // Synchronous: once it returns, the registrations are in force.
        fdset_set_timeout(w.set, -1);

        send_all(tpeer, "!");
        ASSERT_TRUE(w.rec.wait_for_count(c.first_scan.size(), 2.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(c.first_scan, w.rec.snapshot());

        // After the scan every other entry is still served where it now
        // stands; an unregistered victim is gone, a silenced one is there.
        std::vector<std::string> again;
        for (int i = 0; i < kEntries; i++) {
            if (i == c.victim && c.unregister)
                continue;
            fdset_listen(w.set, w.fd[i], POLLOUT, POLLOUT);
            again.push_back(name_of(i));
        }
        size_t total = c.first_scan.size() + again.size();
        ASSERT_TRUE(w.rec.wait_for_count(total, 2.0));
        std::vector<std::string> seen = w.rec.snapshot();
        std::vector<std::string> later(seen.begin() + (long)c.first_scan.size(), seen.end());
        std::sort(later.begin(), later.end());
        EXPECT_EQ(again, later);

        testing::internal::CaptureStderr();
        if (c.unregister)
            fdset_listen(w.set, w.fd[c.victim], POLLOUT, POLLOUT);
        holder.destroy();
        std::string log = testing::internal::GetCapturedStderr();
        std::string remaining = std::to_string(c.unregister ? kEntries : kEntries + 1);
        EXPECT_NE(std::string::npos,
                  log.find("WARNING: Destroying fdset with " + remaining + " active entries.\n"))
            << log;
        if (c.unregister) {
            EXPECT_NE(std::string::npos,
                      log.find("WARNING: fdset_listen called on unregistered fd " +
                               std::to_string(w.fd[c.victim]) + ".\n"))
                << log;
        }
    }
}

struct MaskWorld {
    FDSet *set;
    Recorder rec;
};

void mask_cb(int fd, int revents, void *data)
{
    MaskWorld *w = static_cast<MaskWorld *>(data);
    if (revents & POLLOUT) {
        w->rec.add("out");
        fdset_listen(w->set, fd, POLLOUT, 0);
    }
    if (revents & POLLIN) {
        char buf[16];
        if (read(fd, buf, sizeof buf) > 0)
            w->rec.add("in");
    }
}

TEST_F(FdsetTest, ListenChangesOnlyTheMaskedBits)
{
    MaskWorld w;
    SetHolder holder(fdset_create());
    w.set = holder.set;
    auto [ours, peer] = raw_pair();
    fdset_register(w.set, ours, POLLIN, mask_cb, &w);
    // Adds writability and keeps readability.
    fdset_listen(w.set, ours, POLLOUT, POLLOUT);
    ASSERT_TRUE(w.rec.wait_for_count(1, 2.0));
    send_all(peer, "x");
    ASSERT_TRUE(w.rec.wait_for_count(2, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((std::vector<std::string>{"out", "in"}), w.rec.snapshot());

    // Switched off: data stays unread and the callback is not called.
    fdset_listen(w.set, ours, POLLIN, 0);
    send_all(peer, "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(2u, w.rec.snapshot().size());

    fdset_unregister(w.set, ours);
    testing::internal::CaptureStderr();
    fdset_unregister(w.set, ours);
    fdset_listen(w.set, 4242, POLLIN, POLLIN);
    holder.destroy();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("WARNING: fdset_unregister called on unregistered fd " +
                                          std::to_string(ours) + ".\n"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("WARNING: fdset_listen called on unregistered fd 4242.\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("active entries")) << log;
}

// ---- Idle timeouts ---------------------------------------------------------

struct Idle {
    Recorder rec;
    Clock::time_point registered;
    std::mutex m;
    std::vector<double> at;
    std::vector<int> revents;
};

void idle_cb(int, int revents, void *data)
{
    Idle *idle = static_cast<Idle *>(data);
    {
        std::lock_guard<std::mutex> g(idle->m);
        idle->at.push_back(seconds_since(idle->registered));
        idle->revents.push_back(revents);
    }
    idle->rec.add("idle");
}

// Reads and drops what arrives: each byte makes one extra poll cycle.
void drain_cb(int fd, int revents, void *)
{
    char buf[64];
    if (revents & POLLIN)
        (void)!read(fd, buf, sizeof buf);
}

TEST_F(FdsetTest, IdleEntriesAreReportedOnEveryCycle)
{
    // Three sets run side by side: timeout 1, none (0), and 1 changed to -1.
    Idle timed, untimed, negative;
    SetHolder timed_holder(fdset_create_real(1));
    SetHolder untimed_holder(fdset_create_real(0));
    SetHolder negative_holder(fdset_create_real(1));
    FDSet *set_timed = timed_holder.set;
    FDSet *set_untimed = untimed_holder.set;
    FDSet *set_negative = negative_holder.set;
    fdset_set_timeout(set_negative, -1);

    int x = raw_pair().first, y = raw_pair().first, z = raw_pair().first;
    auto [poke, poke_peer] = raw_pair();
    testing::internal::CaptureStderr();
    timed.registered = untimed.registered = negative.registered = Clock::now();
    fdset_register(set_timed, x, POLLIN, idle_cb, &timed);
    fdset_register(set_timed, poke, POLLIN, drain_cb, nullptr);
    fdset_register(set_untimed, y, POLLIN, idle_cb, &untimed);
    fdset_register(set_negative, z, POLLIN, idle_cb, &negative);

    // First report after the timeout; then, with its last activity left
    // alone, on every further cycle, however soon it comes.
    bool first = timed.rec.wait_for_count(1, 3.0);
    for (int i = 0; first && i < 3; i++) {
        send_all(poke_peer, "p");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool repeated = timed.rec.wait_for_count(4, 0.5);
    timed_holder.destroy();
    untimed_holder.destroy();
    negative_holder.destroy();
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(first);
    EXPECT_TRUE(repeated);
    {
        std::lock_guard<std::mutex> g(timed.m);
        EXPECT_GE(timed.at[0], 0.9);
        for (int r : timed.revents) {
            EXPECT_EQ(POLLERR, r);
        }
    }
    std::string line = "DEBUG: Timeout for fd:" + std::to_string(x) + " appears.\n";
    int lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        lines++;
    EXPECT_EQ((int)timed.rec.snapshot().size(), lines) << log;
    EXPECT_EQ(std::string::npos, log.find("Timeout for fd:" + std::to_string(y) + " ")) << log;
    EXPECT_EQ(std::string::npos, log.find("Timeout for fd:" + std::to_string(z) + " ")) << log;
    EXPECT_TRUE(untimed.rec.snapshot().empty());
    EXPECT_TRUE(negative.rec.snapshot().empty());
}

// ---- Thread and misuse -------------------------------------------------------

TEST_F(FdsetTest, PollerThreadIsNamedAndEndsWithTheSet)
{
    testing::internal::CaptureStderr();
    FDSet *set = fdset_create();
    EXPECT_NE(set, nullptr);
    fdset_destroy(set);
    fdset_destroy(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("(basekit/fdset:poller) terminates.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Destroying fdset")) << log;
}

TEST_F(FdsetTest, NullSetEndsTheProcess)
{
    struct Case {
        const char *func;
        void (*call)();
    };
    const Case cases[] = {
        {"fdset_register", [] { fdset_register(nullptr, 0, POLLIN, nullptr, nullptr); }},
        {"fdset_listen", [] { fdset_listen(nullptr, 0, POLLIN, POLLIN); }},
        {"fdset_unregister", [] { fdset_unregister(nullptr, 0); }},
        {"fdset_set_timeout", [] { fdset_set_timeout(nullptr, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1),
                    re_panic("basekit/fdset.cpp:") + "[0-9]+: " + c.func + ": " +
                        re_literal("Assertion `set != NULL' failed."));
    }
}

} // namespace
