// Threads: numbering and the table limit, names, joins, wakeups of every
// kind of wait, cancellation and the signal policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "tests/support/testutil.h"

namespace {

// Library scope with a debug log file whose text the test can read.
class GwthreadTest : public testing::Test {
protected:
    // scope_ is constructed before SetUp runs, so the library is up when the log is opened. The
    // file takes GW_DEBUG because tests look for debug lines in it; a failed assertion here keeps
    // the test body from running.
    void SetUp() override
    {
        dir_ = make_scratch_dir("gwthread");
        ASSERT_FALSE(dir_.empty());
        log_path_ = dir_ + "/test.log";
        ASSERT_GE(log_open(log_path_.c_str(), GW_DEBUG, 0), 0);
    }
    std::string log_text() const { return read_file(log_path_); }

    BasekitScope scope_;
    std::string dir_;
    std::string log_path_;
};

// Has no time limit of its own, so a test that starts it must wake or cancel the thread before
// joining it.
void sleep_forever(void *) { gwthread_sleep(-1); }

void do_nothing(void *) {}

void named_func(void *arg) { *static_cast<long *>(arg) = gwthread_self(); }

// What the end hook saw: the thread it ran in, once per thread; a joiner
// that returns must find the hook done. The hook stays registered for the
// rest of the process, so it acts only while its test arms it.
std::atomic<bool> hook_armed{false};
// -2 is neither a thread number nor the -1 that gwthread_self gives for an unknown thread, so it
// shows that the hook has not run.
std::atomic<long> hook_thread{-2};
std::atomic<int> hook_runs{0};

void end_hook()
{
    if (!hook_armed.load())
        return;
    // Slow enough that a join returning before the hook has run sees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hook_thread.store(gwthread_self());
    hook_runs.fetch_add(1);
}

TEST_F(GwthreadTest, EndHooksRunInTheEndingThreadBeforeItsJoinReturns)
{
    hook_armed.store(true);
    gwthread_at_thread_end(end_hook);
    gwthread_at_thread_end(end_hook); // once only
    long t = gwthread_create(do_nothing, nullptr);
    ASSERT_GE(t, 0);
    gwthread_join(t);
    // The value 1 rules out two mistakes: a double registration taking effect would give 2, and a
    // join that did not wait for the hook would give 0.
    EXPECT_EQ(1, hook_runs.load());
    EXPECT_EQ(t, hook_thread.load());

    long u = gwthread_create(do_nothing, nullptr);
    ASSERT_GE(u, 0);
    gwthread_join_every(do_nothing);
    EXPECT_EQ(2, hook_runs.load());
    EXPECT_EQ(u, hook_thread.load());
    // Left armed, the hook would add 50 ms to each thread ended later in this process; the 1023
    // short-lived threads of the numbering test alone would cost about 51 s.
    hook_armed.store(false);
}

TEST_F(GwthreadTest, MainIsZeroAndThreadsAreNamedAfterModuleAndFunction)
{
    EXPECT_EQ(0, gwthread_self());
    long tid = -2, pid = -2;
    gwthread_self_ids(&tid, &pid);
    EXPECT_EQ(0, tid);
    EXPECT_EQ(getpid(), pid);
    EXPECT_EQ(getpid(), gwthread_self_pid());

    long seen = -2;
    long t = gwthread_create(named_func, &seen);
    EXPECT_EQ(1, t);
    gwthread_join(t);
    EXPECT_EQ(1, seen);

    std::string text = log_text();
    // The name in the log is this source file's path without its extension, a colon and the
    // function handed to gwthread_create.
    EXPECT_NE(std::string::npos,
              text.find("DEBUG: Started thread 1 (tests/basekit/gwthread_test:named_func)"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("DEBUG: Thread 1 (tests/basekit/gwthread_test:named_func) maps to pid " +
                        std::to_string(getpid()) + "."))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("[1] DEBUG: Thread 1 (tests/basekit/gwthread_test:named_func) terminates."))
        << text;
}

// Joining every thread without a function waits for main itself, and the
// log line says whom it waits for.
void join_functionless(void *) { gwthread_join_every(nullptr); }

TEST_F(GwthreadTest, MainThreadIsNamedMain)
{
    // Main does not end here, so the thread that waits for it cannot finish and the child leaves
    // through _exit. That call does not flush stdio, hence the fflush. The loop gives the line up
    // to 500 x 10 ms, or 5 s, to reach the log file.
    EXPECT_EXIT(
        {
            gwthread_create(join_functionless, nullptr);
            for (int i = 0; i < 500 && log_text().find("Waiting for 0") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), re_literal("DEBUG: Waiting for 0 (main) to terminate"));
}

TEST_F(GwthreadTest, NumbersAreNotReusedAndSkipOccupiedSlots)
{
    long first = gwthread_create(do_nothing, nullptr);
    ASSERT_EQ(1, first);
    gwthread_join(first);
    long second = gwthread_create(do_nothing, nullptr);
    EXPECT_EQ(2, second);
    gwthread_join(second);

    // Slots of live threads (main in slot 0, a long-lived one in slot 3)
    // are skipped by the numbers that fall on them again.
    long keeper = gwthread_create(sleep_forever, nullptr);
    ASSERT_EQ(3, keeper);
    std::vector<long> issued;
    // Runs one full turn of the 1024-slot table and a little more. A number n belongs to slot n %
    // 1024, so with the keeper at 3, number 1024 falls on main's slot 0 and 1027 on slot 3, and
    // both must be missing from 4 to 1028.
    while (issued.empty() || issued.back() < keeper + 1025) {
        long t = gwthread_create(do_nothing, nullptr);
        ASSERT_GT(t, issued.empty() ? keeper : issued.back());
        gwthread_join(t);
        issued.push_back(t);
    }
    std::vector<long> expected;
    for (long n = keeper + 1; n <= keeper + 1025; ++n) {
        if (n != 1024 && n != keeper + 1024)
            expected.push_back(n);
    }
    EXPECT_EQ(expected, issued);

    gwthread_wakeup(keeper);
    gwthread_join(keeper);
}

TEST_F(GwthreadTest, AtMost1024ThreadsExistAtOnce)
{
    log_set_output_level(GW_WARNING);
    std::vector<long> threads;
    // Main holds one of the 1024 slots, so 1023 more threads fill the table.
    for (int i = 0; i < 1023; ++i) {
        long t = gwthread_create(sleep_forever, nullptr);
        ASSERT_GE(t, 0) << "thread " << i;
        threads.push_back(t);
    }
    EXPECT_EQ(-1, gwthread_create(do_nothing, nullptr));
    EXPECT_NE(std::string::npos,
              log_text().find("WARNING: Too many threads, could not create new thread."));

    // The sleepers have no time limit, so the wakeups must come before the join, which would
    // otherwise wait forever.
    gwthread_wakeup_all();
    gwthread_join_all();
    // Every slot but main's is free again: 1024 falls on main's slot.
    ASSERT_EQ(1023, threads.back());
    long again = gwthread_create(do_nothing, nullptr);
    EXPECT_EQ(1025, again);
    gwthread_join(again);
}

struct Flag {
    std::atomic<bool> set{false};
};

void sleep_then_set(void *arg)
{
    gwthread_sleep(0.2);
    static_cast<Flag *>(arg)->set = true;
}

TEST_F(GwthreadTest, JoinsWaitForRunningThreadsOnly)
{
    auto t0 = Clock::now();
    // Neither number has been issued yet in this test, and joining an unknown number returns
    // without waiting.
    gwthread_join(999999);
    gwthread_join(1);
    EXPECT_LT(seconds_since(t0), 0.1);

    Flag flag;
    long t = gwthread_create(sleep_then_set, &flag);
    gwthread_join(t);
    EXPECT_TRUE(flag.set);
    t0 = Clock::now();
    gwthread_join(t);
    EXPECT_LT(seconds_since(t0), 0.1);

    Flag flags[3];
    for (Flag &f : flags)
        ASSERT_GE(gwthread_create(sleep_then_set, &f), 0);
    // Runs a different function, so the join by function must pass it over; waiting for it would
    // hang the test.
    long other = gwthread_create(sleep_forever, nullptr);
    gwthread_join_every(sleep_then_set);
    for (Flag &f : flags)
        EXPECT_TRUE(f.set);
    EXPECT_NE(std::string::npos,
              log_text().find("(tests/basekit/gwthread_test:sleep_then_set) to terminate"));
    gwthread_wakeup(other);
    gwthread_join(other);
}

// Shared by a test and the thread it starts. go and started are atomic because both sides use them
// while the thread runs; first, second and result are written by the thread and read after the
// join. Their negative start values show a thread that did not get that far.
struct Waiter {
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    double first = -1;
    double second = -1;
    int result = -2;
    int fd = -1;
};

void sleep_long(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    w->started = true;
    auto t0 = Clock::now();
    gwthread_sleep(30);
    w->first = seconds_since(t0);
}

void sleep_micro_long(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    w->started = true;
    auto t0 = Clock::now();
    // Takes seconds like gwthread_sleep, whatever its name suggests: timed_waits passes 0.05 and
    // expects at least 0.049 s.
    gwthread_sleep_micro(30);
    w->first = seconds_since(t0);
}

void pollfd_forever(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    w->started = true;
    auto t0 = Clock::now();
    w->result = gwthread_pollfd(w->fd, POLLIN, -1);
    w->first = seconds_since(t0);
}

TEST_F(GwthreadTest, WakeupEndsEveryKindOfWait)
{
    int fds[2];
    // Nothing is written to the pipe and its write end stays open, so neither data nor a hangup
    // can end the poll; that leaves the wakeup.
    ASSERT_EQ(0, pipe(fds));
    gwthread_func_t *funcs[] = {sleep_long, sleep_micro_long, pollfd_forever};
    for (gwthread_func_t *func : funcs) {
        Waiter w;
        w.fd = fds[0];
        long t = gwthread_create_real(func, "waiter", &w);
        ASSERT_TRUE(eventually([&] { return w.started.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gwthread_wakeup(t);
        gwthread_join(t);
        EXPECT_GE(w.first, 0.0);
        EXPECT_LT(w.first, 5.0);
        if (func == pollfd_forever) {
            EXPECT_EQ(0, w.result);
        }
    }
    // Waking a thread that has ended, or never existed, does nothing.
    gwthread_wakeup(1);
    gwthread_wakeup(123456);
    close(fds[0]);
    close(fds[1]);
}

void sleep_after_go(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    w->started = true;
    // Spins instead of using a gwthread wait, which would use up the wakeups that are meant for
    // the sleep below.
    while (!w->go)
        std::this_thread::yield();
    auto t0 = Clock::now();
    gwthread_sleep(10);
    w->first = seconds_since(t0);
    t0 = Clock::now();
    gwthread_sleep(0.3);
    w->second = seconds_since(t0);
}

TEST_F(GwthreadTest, EarlyWakeupsEndOnlyTheNextWait)
{
    Waiter w;
    long t = gwthread_create(sleep_after_go, &w);
    ASSERT_TRUE(eventually([&] { return w.started.load(); }));
    gwthread_wakeup(t);
    gwthread_wakeup(t);
    // Released after both wakeups are sent, so they are pending when the 10 s sleep starts. Two
    // wakeups count as one: that sleep ends at once and the 0.3 s sleep runs its full time.
    w.go = true;
    gwthread_join(t);
    EXPECT_LT(w.first, 0.1);
    EXPECT_GE(w.second, 0.29);
}

void timed_waits(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    auto t0 = Clock::now();
    gwthread_sleep(0.2);
    w->first = seconds_since(t0);
    t0 = Clock::now();
    gwthread_sleep_micro(0.05);
    w->second = seconds_since(t0);
    // A time-out gives 0, the same value as a wakeup in WakeupEndsEveryKindOfWait, so the result
    // alone does not tell the two apart.
    w->result = gwthread_pollfd(w->fd, POLLIN, 0.1);
}

TEST_F(GwthreadTest, WaitsEndWhenTheTimeIsUp)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    Waiter w;
    w.fd = fds[0];
    long t = gwthread_create(timed_waits, &w);
    gwthread_join(t);
    EXPECT_GE(w.first, 0.19);
    EXPECT_LT(w.first, 2.0);
    EXPECT_GE(w.second, 0.049);
    EXPECT_LT(w.second, 2.0);
    EXPECT_EQ(0, w.result);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(GwthreadTest, PollReportsDescriptorEventsAndTheWakeup)
{
    int a[2], b[2];
    ASSERT_EQ(0, pipe(a));
    ASSERT_EQ(0, pipe(b));
    ASSERT_EQ(1, write(a[1], "x", 1));

    // gwthread_pollfd returns the descriptor's events themselves, whereas gwthread_poll below
    // returns a count of ready entries and leaves the events in revents.
    EXPECT_EQ(POLLIN, gwthread_pollfd(a[0], POLLIN, 1.0));

    struct pollfd fds[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
    EXPECT_EQ(1, gwthread_poll(fds, 2, 1.0));
    EXPECT_EQ(POLLIN, fds[0].revents);
    EXPECT_EQ(0, fds[1].revents);

    // A pending wakeup counts as one more ready entry and is drained.
    gwthread_wakeup(gwthread_self());
    // Filled with a value that neither check below accepts, so a result left over from the first
    // call cannot pass for a new one.
    fds[0].revents = fds[1].revents = -1;
    EXPECT_EQ(2, gwthread_poll(fds, 2, 1.0));
    EXPECT_EQ(POLLIN, fds[0].revents);
    EXPECT_EQ(0, fds[1].revents);
    EXPECT_EQ(0, gwthread_poll(fds + 1, 1, 0.05));

    gwthread_wakeup(gwthread_self());
    EXPECT_EQ(0, gwthread_pollfd(b[0], POLLIN, 1.0));
    EXPECT_EQ(0, gwthread_pollfd(b[0], POLLIN, 0.0));
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

// A wakeup that meets a ready descriptor in gwthread_pollfd is not consumed
// by that call (it reports the descriptor's events): it stays pending and
// ends the next wait of every kind at once, and only that one.
TEST_F(GwthreadTest, AWakeupMetByAReadyDescriptorEndsTheNextWait)
{
    int a[2], b[2];
    ASSERT_EQ(0, pipe(a));
    ASSERT_EQ(0, pipe(b));
    ASSERT_EQ(1, write(a[1], "x", 1));

    struct Case {
        const char *name;
        std::function<void()> wait; // waits up to 2 s on nothing ready
    };
    const Case cases[] = {
        {"pollfd", [&] { EXPECT_EQ(0, gwthread_pollfd(b[0], POLLIN, 2.0)); }},
        {"poll",
         [&] {
             struct pollfd fd = {b[0], POLLIN, 0};
             // For the same wakeup gwthread_poll returns 1 where gwthread_pollfd returns 0,
             // because it counts the wakeup as an entry; revents stays 0.
             EXPECT_EQ(1, gwthread_poll(&fd, 1, 2.0));
             EXPECT_EQ(0, fd.revents);
         }},
        {"sleep", [] { gwthread_sleep(2.0); }},
        {"sleep_micro", [] { gwthread_sleep_micro(2.0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gwthread_wakeup(gwthread_self());
        // The byte in the pipe is not read, so a[0] stays ready and brings about the same meeting
        // in all four cases.
        EXPECT_EQ(POLLIN, gwthread_pollfd(a[0], POLLIN, 1.0));
        auto t0 = Clock::now();
        c.wait();
        EXPECT_LT(seconds_since(t0), 1.0);
        // The wakeup is used up now: a further wait runs to its time.
        t0 = Clock::now();
        EXPECT_EQ(0, gwthread_pollfd(b[0], POLLIN, 0.1));
        EXPECT_GE(seconds_since(t0), 0.09);
    }
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

// Does nothing but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the poll.
void on_usr1(int) {}

struct SignalTarget {
    std::atomic<pthread_t> self{};
    std::atomic<bool> ready{false};
    std::atomic<bool> done{false};
    int fd = -1;
    int result = -2;
};

void pollfd_until_signal(void *arg)
{
    SignalTarget *s = static_cast<SignalTarget *>(arg);
    // Stored before ready is raised, as the test signals this thread once it sees ready.
    s->self = pthread_self();
    s->ready = true;
    s->result = gwthread_pollfd(s->fd, POLLIN, -1);
    s->done = true;
}

TEST_F(GwthreadTest, PollfdInterruptedBySignalReturnsMinusOneSilently)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    SignalTarget s;
    s.fd = fds[0];
    long t = gwthread_create(pollfd_until_signal, &s);
    ASSERT_TRUE(eventually([&] { return s.ready.load(); }));
    // Repeat until the signal meets the thread inside its poll.
    for (int i = 0; i < 250 && !s.done; ++i) {
        // A signal that arrives before the poll just runs the handler, so it is sent again after
        // 20 ms, at most 250 times or for about 5 s.
        pthread_kill(s.self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gwthread_join(t);
    EXPECT_EQ(-1, s.result);
    // An interrupted wait is an ordinary outcome, so it must leave no log line that names the
    // function.
    EXPECT_EQ(std::string::npos, log_text().find("gwthread_pollfd")) << log_text();

    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
}

// Signal mask seen by one thread, with blocked[i] standing for kMainOnly[i]. grandchild points to
// the report of the thread that this one starts and is null for a thread that starts none.
struct MaskReport {
    bool blocked[4] = {false, false, false, false};
    MaskReport *grandchild = nullptr;
};

constexpr int kMainOnly[4] = {SIGHUP, SIGTERM, SIGQUIT, SIGINT};

void record_mask(MaskReport *r)
{
    sigset_t set;
    // With a null new set pthread_sigmask changes nothing and hands back the current mask, so
    // SIG_BLOCK has no effect here.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    for (int i = 0; i < 4; ++i)
        r->blocked[i] = sigismember(&set, kMainOnly[i]) == 1;
}

void grandchild_mask(void *arg) { record_mask(static_cast<MaskReport *>(arg)); }

void child_mask(void *arg)
{
    MaskReport *r = static_cast<MaskReport *>(arg);
    record_mask(r);
    gwthread_dumpsigmask();
    // Started from a thread that is not main, to show that the blocking carries over to threads
    // created further down.
    long t = gwthread_create(grandchild_mask, r->grandchild);
    gwthread_join(t);
}

TEST_F(GwthreadTest, OnlyTheMainThreadTakesTheTerminationSignals)
{
    MaskReport child, grandchild;
    child.grandchild = &grandchild;
    long t = gwthread_create(child_mask, &child);
    gwthread_join(t);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(strsignal(kMainOnly[i]));
        EXPECT_TRUE(child.blocked[i]);
        EXPECT_TRUE(grandchild.blocked[i]);
    }

    // The creator's own mask is restored.
    MaskReport main_mask;
    record_mask(&main_mask);
    for (bool b : main_mask.blocked)
        EXPECT_FALSE(b);

    // Read before main dumps its own mask, so the lines found here come from the child. SIGINT
    // must be missing from them, while SIGUSR1, which is not in kMainOnly, must be there.
    std::string text = log_text();
    std::string caught_int =
        "gwthread_dumpsigmask: Signal Number " + std::to_string(SIGINT) + " will be caught.";
    std::string caught_usr1 =
        "gwthread_dumpsigmask: Signal Number " + std::to_string(SIGUSR1) + " will be caught.";
    EXPECT_EQ(std::string::npos, text.find(caught_int));
    EXPECT_NE(std::string::npos, text.find(caught_usr1));
    EXPECT_EQ(0, gwthread_dumpsigmask());
    EXPECT_NE(std::string::npos, log_text().find("[0] DEBUG: " + caught_int));
}

TEST_F(GwthreadTest, ThreadsNotStartedHereHaveNoNumber)
{
    long self = -2, tid = -2, pid = -2;
    std::thread raw([&] {
        self = gwthread_self();
        gwthread_self_ids(&tid, &pid);
    });
    raw.join();
    EXPECT_EQ(-1, self);
    EXPECT_EQ(-1, tid);
    EXPECT_EQ(getpid(), pid);
}

TEST_F(GwthreadTest, CancelRunsTheCleanUp)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' bookkeeping breaks on the forced unwind of a cancelled
    // thread; nothing in the programs cancels threads.
    GTEST_SKIP() << "thread cancellation is not supported under the sanitizers";
#endif
    EXPECT_EQ(-1, gwthread_cancel(4242));
    long t = gwthread_create(sleep_forever, nullptr);
    // Gives the thread time to enter its sleep, so the cancellation meets it in a blocking call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, gwthread_cancel(t));
    // The clean-up clears the slot, so the join returns.
    gwthread_join(t);
    std::string text = log_text();
    EXPECT_NE(std::string::npos,
              text.find("Thread " + std::to_string(t) +
                        " (tests/basekit/gwthread_test:sleep_forever) canceled."));
    EXPECT_NE(std::string::npos,
              text.find("Thread " + std::to_string(t) +
                        " (tests/basekit/gwthread_test:sleep_forever) terminates."));
    EXPECT_EQ(1, gwthread_handles_signal(SIGINT));
}

// "basekit/gwthread-pthread.cpp:<line>: <func>: Assertion `<expr>' failed."
std::string gwthread_assert(const std::string &func, const std::string &expr)
{
    return re_panic("basekit/gwthread-pthread.cpp:") + "[0-9]+" +
           re_literal(": " + func + ": Assertion `" + expr + "' failed.");
}

TEST_F(GwthreadTest, MisuseIsFatal)
{
    // Negative numbers are fatal, unlike unknown positive ones, which join and wakeup ignore in
    // the tests above.
    EXPECT_EXIT(gwthread_join(-1), testing::ExitedWithCode(1),
                gwthread_assert("gwthread_join", "thread >= 0"));
    EXPECT_EXIT(gwthread_wakeup(-1), testing::ExitedWithCode(1),
                gwthread_assert("gwthread_wakeup", "thread >= 0"));
    // A library wait needs per-thread data that a plain std::thread does not have, so it panics,
    // while gwthread_self merely returns -1 in such a thread.
    EXPECT_EXIT(std::thread([] { gwthread_sleep(1); }).join(), testing::ExitedWithCode(1),
                re_panic("gwthread-pthread: pthread_getspecific failed"));
}

TEST_F(GwthreadTest, ShutdownReportsThreadsStillRunning)
{
    // The thread is still asleep when shutdown is called, which has to report it and return
    // instead of waiting for it.
    EXPECT_EXIT(
        {
            long t = gwthread_create(sleep_forever, nullptr);
            (void)t;
            gwthread_shutdown();
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        re_literal("DEBUG: Thread 1 (tests/basekit/gwthread_test:sleep_forever) still running"));
}

} // namespace
