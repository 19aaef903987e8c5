// Logging: line format, levels, places, the output table, reopening and
// the fatal path.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "tests/support/testutil.h"

namespace {

// "[pid] [thread] " as written for the calling process and a thread number.
std::string ids(long thread)
{
    // The trailing space belongs to the prefix: the test of overlong formats adds ids(0).size()
    // into its length sum, so changing this text shifts the limit it computes.
    return "[" + std::to_string(getpid()) + "] [" + std::to_string(thread) + "] ";
}

// Redirects file descriptor 2 into a file for the lifetime of the object.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path) : path_(path)
    {
        // Text still buffered in stderr has to leave before descriptor 2 is swapped, or it would
        // end up in the capture file.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // After dup2 descriptor 2 refers to the same open file, so this extra descriptor can go.
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        // Reading ends the capture: restore() flushes what is still buffered into the file first,
        // and later output goes to the real standard error again.
        restore();
        return read_file(path_);
    }

private:
    void restore()
    {
        // saved_ is at least 0 only while the redirection is in force. The check lets text() and
        // the destructor both call this, the second call doing nothing.
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

// Each test runs inside the library with a fresh scratch directory; the
// standard error output is silenced so that only the log files get lines.
class Log : public testing::Test {
protected:
    // A death test's child runs the test again from the start; it takes the
    // parent's directory from the environment so that the parent can read
    // what the child wrote.
    void SetUp() override
    {
        // The variable is set below by the parent and inherited by the child process, so only the
        // first of the two creates a directory.
        if (const char *inherited = getenv("TG_LOG_TEST_DIR")) {
            dir = inherited;
        } else {
            dir = make_scratch_dir("log");
            ASSERT_FALSE(dir.empty());
            setenv("TG_LOG_TEST_DIR", dir.c_str(), 1);
        }
        // Level 5 lies one above GW_PANIC, which the last test sees passed to a hook as 4, so an
        // output at this level takes no message at all.
        log_set_output_level(5);
    }
    void TearDown() override
    {
        // An empty pattern list lets all debug places through, which undoes what a test may have
        // set.
        log_set_debug_places("");
        // Without this the next test in the same process would take the directory removed below
        // for one inherited from a parent.
        unsetenv("TG_LOG_TEST_DIR");
        std::error_code ec;
        // The error_code form reports failure without throwing. A death test's child that ends in
        // log_panic never gets this far, so its files stay for the parent to read.
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the log calls in
    // both fall within its lifetime.
    BasekitScope scope;
    std::string dir;
};

TEST_F(Log, LineCarriesLocalTimeProcessThreadAndLevelName)
{
    std::string file = path("format.log");
    // log_open returns the index in the output table. Standard error holds index 0, so the first
    // file gets 1.
    ASSERT_EQ(1, log_open(file.c_str(), GW_DEBUG, 0));

    time_t before = time(nullptr);
    log_debug("tablegate", 0, "debug %d", 1);
    log_info(0, "info %s", "two");
    log_warning(0, "warning %c", '3');
    log_error(0, "error %ld%%", 4L);
    time_t after = time(nullptr);

    std::vector<std::string> lines = lines_of_file(file);
    // Four messages plus the line with which log_open reports the new file. That report is an info
    // message, so it shows up here because the file takes debug and above.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("Added logfile `" + file + "' with level `0'.",
              lines[0].substr(lines[0].find("INFO: ") + 6));

    const char *expected[] = {"DEBUG: debug 1", "INFO: info two", "WARNING: warning 3",
                              "ERROR: error 4%"};
    // lines[0] is the report of the opening, hence the offset of one.
    for (int i = 0; i < 4; ++i) {
        const std::string &line = lines[i + 1];
        SCOPED_TRACE(line);
        EXPECT_TRUE(full_match(line, std::string(re_log_time) + re_literal(ids(0)) +
                                         re_literal(expected[i])));
        struct tm tm = {};
        ASSERT_NE(nullptr, strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm));
        // The stamp is local time and carries no daylight saving mark. With -1 mktime works it out
        // for that date; the 0 left by the initialiser would put the result an hour off in summer.
        tm.tm_isdst = -1;
        time_t stamp = mktime(&tm);
        // Stamps hold whole seconds, so a margin of one second on each side is allowed around the
        // times taken before and after.
        EXPECT_LE(before - 1, stamp);
        EXPECT_GE(after + 1, stamp);
    }
}

TEST_F(Log, ErrorNumberAddsSystemErrorLineWithSamePrefix)
{
    std::string file = path("errno.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_WARNING, 0));
    log_error(2, "open of %s failed", "x.conf");

    std::vector<std::string> lines = lines_of_file(file);
    // The file takes warnings and above, so the info line about its opening is not in it and the
    // error's two lines stand alone.
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(full_match(lines[0], std::string(re_log_time) +
                                         re_literal(ids(0) + "ERROR: open of x.conf failed")))
        << lines[0];
    // Cuts just behind "ERROR: ", 7 characters long. Reusing the first line's own prefix demands
    // the same time stamp in both lines, so the stamp must be taken once for the pair.
    size_t cut = lines[0].find("ERROR: ") + 7;
    EXPECT_EQ(lines[0].substr(0, cut) + "System error 2: " + strerror(2), lines[1]);
}

TEST_F(Log, FormatLongerThanLimitGivesOnlyTooLongLine)
{
    std::string file = path("long.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_INFO, 0));
    // Prefix: time stamp (20), "[pid] [0] ", "INFO: ".
    size_t prefix = 20 + ids(0).size() + strlen("INFO: ");

    struct Case {
        size_t fmt_len;
        bool fits;
    } cases[] = {
        {512 - prefix - 1, true}, {512 - prefix, true}, {512 - prefix + 1, false}, {2000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt_len);
        // Emptying the file drops the report of its opening and the line of the previous case,
        // leaving exactly one line to look at.
        ASSERT_EQ(0, truncate(file.c_str(), 0));
        // The format ends with a conversion so that an expansion would show.
        std::string fmt(c.fmt_len - 2, 'a');
        fmt += "%s";
        log_info(0, fmt.c_str(), "ZZ");
        std::vector<std::string> lines = lines_of_file(file);
        ASSERT_EQ(1u, lines.size());
        if (c.fits) {
            EXPECT_EQ(std::string(c.fmt_len - 2, 'a') + "ZZ", lines[0].substr(prefix));
        } else {
            EXPECT_TRUE(
                full_match(lines[0], std::string(re_log_time) +
                                         re_literal(ids(0) + "INFO:  <OUTPUT message too long>")))
                << lines[0];
        }
    }
}

TEST_F(Log, EachOutputTakesItsLevelAndAbove)
{
    std::string all = path("all.log"), errors = path("errors.log"), none = path("none.log");
    ASSERT_EQ(1, log_open(all.c_str(), GW_DEBUG, 0));
    ASSERT_EQ(2, log_open(errors.c_str(), GW_ERROR, 0));
    // An output at level 5 can be opened and takes its place in the table, yet gets nothing until
    // its level is lowered.
    ASSERT_EQ(3, log_open(none.c_str(), 5, 0));

    log_debug("tablegate", 0, "m-debug");
    log_info(0, "m-info");
    log_warning(0, "m-warning");
    log_error(0, "m-error");

    std::string a = read_file(all), e = read_file(errors);
    // The "m-" in front keeps the markers from matching the reports about files, whose names
    // contain words such as "errors".
    for (const char *m : {"m-debug", "m-info", "m-warning", "m-error"})
        EXPECT_EQ(1, count_of(a, m)) << m;
    EXPECT_EQ(0, count_of(e, "m-debug"));
    EXPECT_EQ(0, count_of(e, "m-info"));
    EXPECT_EQ(0, count_of(e, "m-warning"));
    EXPECT_EQ(1, count_of(e, "ERROR: m-error"));
    EXPECT_EQ("", read_file(none));

    // log_set_log_level changes every file output and reports each one.
    log_set_log_level(GW_INFO);
    // The first file was at debug and is now raised to info, so it loses this line, while the
    // other two are lowered to info and gain the next one.
    log_debug("tablegate", 0, "after-debug");
    log_info(0, "after-info");
    a = read_file(all);
    EXPECT_EQ(1, count_of(a, "Changed logfile `" + errors + "' to level `1'."));
    EXPECT_EQ(1, count_of(a, "Changed logfile `" + none + "' to level `1'."));
    EXPECT_EQ(0, count_of(a, "after-debug"));
    EXPECT_EQ(1, count_of(a, "after-info"));
    EXPECT_EQ(1, count_of(read_file(none), "after-info"));
}

// Writes warnings until the flag behind arg is set. The bound of 100000 ends the thread even if
// nobody sets it.
void log_until_stopped(void *arg)
{
    auto *stop = static_cast<std::atomic<bool> *>(arg);
    for (int i = 0; i < 100000 && !stop->load(); ++i)
        log_warning(0, "busy-warning");
}

// Level changes go through the log lock, so they may race with threads that
// are writing; the thread-sanitizer build reports a change made without it.
TEST_F(Log, LevelChangesWhileAnotherThreadLogs)
{
    std::string file = path("busy.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_DEBUG, 0));
    // Lives on this stack while the other thread reads it through a pointer, so the thread has to
    // be joined before the test returns.
    std::atomic<bool> stop{false};
    long t = gwthread_create(log_until_stopped, &stop);
    ASSERT_GT(t, 0);
    for (int i = 0; i < 200; ++i) {
        log_set_log_level(i % 2 ? GW_ERROR : GW_DEBUG);
        // Standard error switches between two levels that both refuse warnings and errors, so the
        // race is exercised without flooding the test's output.
        log_set_output_level(i % 2 ? GW_PANIC : 5);
    }
    stop.store(true);
    gwthread_join(t);
    log_set_output_level(5);

    // The file is already full of busy warnings and level reports; the checks below therefore look
    // for two new texts, written once the level is settled and no other thread logs.
    log_set_log_level(GW_ERROR);
    log_warning(0, "quiet-warning");
    log_error(0, "loud-error");
    std::string text = read_file(file);
    EXPECT_EQ(0, count_of(text, "quiet-warning"));
    EXPECT_EQ(1, count_of(text, "ERROR: loud-error"));
}

// The cases fix these rules: an empty list passes everything; otherwise a place needs a matching
// pattern, and a "-" pattern rejects it even if an earlier one matched. A list of exclusions alone
// therefore passes nothing, so "-gw.msg" also stops "tablegate". Case is ignored, spaces and
// commas separate, and "basekit.*" needs the dot, so plain "basekit" fails.
TEST_F(Log, DebugPlacePatterns)
{
    std::string file = path("places.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_DEBUG, 0));

    struct Case {
        const char *patterns;
        const char *place;
        bool passes;
    } cases[] = {
        {"", "anything", true},
        {"-gw.msg", "gw.msg", false},
        {"-gw.msg", "tablegate", false},
        {"basekit.*", "basekit.cfg", true},
        {"basekit.*", "BASEKIT.CFG", true},
        {"basekit.*", "basekit", false},
        {"Gw.Msg", "gw.msg", true},
        {"tablegate", "tablegate.x", false},
        {"basekit.* -basekit.cfg", "basekit.octstr", true},
        {"basekit.* -basekit.cfg", "basekit.cfg", false},
        {"basekit.* -basekit.cfg", "dbpool", false},
        {" ,basekit.*,, -basekit.cfg ,", "basekit.log", true},
        {"-basekit.* tablegate", "basekit.socket", false},
        {"-basekit.* tablegate", "TableGate", true},
        {"dbpool.* -DBPOOL.SQL*", "dbpool.sqlite3", false},
        {"gw.msg dbpool", "dbpool", true},
        {"*", "charset", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " / " + c.place);
        log_set_debug_places(c.patterns);
        std::string marker = "place-case-" + std::to_string(n++);
        log_debug(c.place, 0, "%s", marker.c_str());
        // The file keeps the lines of earlier cases, so each case has a numbered marker. The line
        // end is part of the search because "place-case-1" is also the start of "place-case-10" to
        // "place-case-16".
        EXPECT_EQ(c.passes ? 1 : 0, count_of(read_file(file), marker + "\n"));
    }

    // Places filter debug messages only.
    log_set_debug_places("-gw.msg");
    log_info(0, "info-unfiltered");
    EXPECT_EQ(1, count_of(read_file(file), "INFO: info-unfiltered"));
}

TEST_F(Log, OneFileNameSharesOneStreamThroughReopenAndClose)
{
    std::string file = path("shared.log"), moved = path("shared.log.1"), other = path("other.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_DEBUG, 0));
    ASSERT_EQ(2, log_open(other.c_str(), GW_DEBUG, 0));
    // The same name opened again becomes an output of its own, with its own level. An info line is
    // thus written twice to this file, a debug line once, through output 1 alone.
    ASSERT_EQ(3, log_open(file.c_str(), GW_INFO, 0));

    log_info(0, "before-rename");
    log_debug("tablegate", 0, "debug-once");
    std::string text = read_file(file);
    EXPECT_EQ(2, count_of(text, "INFO: before-rename\n"));
    EXPECT_EQ(1, count_of(text, "debug-once"));

    // After a rename, reopening puts both outputs on the new file.
    ASSERT_EQ(0, rename(file.c_str(), moved.c_str()));
    // Renaming does not disturb an open stream, which goes on writing to the moved file. Only the
    // reopening by name creates the new one.
    log_reopen();
    log_info(0, "after-reopen");
    EXPECT_EQ(2, count_of(read_file(file), "INFO: after-reopen\n"));
    EXPECT_EQ(0, count_of(read_file(moved), "after-reopen"));
    EXPECT_EQ(1, count_of(read_file(other), "after-reopen"));

    // Closing removes every output, standard error included: nothing is
    // written anywhere afterwards.
    log_close_all();
    // If standard error were still in the table, this would make it take both messages below and
    // the capture would not be empty.
    log_set_output_level(GW_DEBUG);
    std::string before_file = read_file(file), before_other = read_file(other);
    StderrCapture capture(path("stderr.txt"));
    log_error(0, "after-close");
    log_info(0, "after-close");
    EXPECT_EQ("", capture.text());
    EXPECT_EQ(before_file, read_file(file));
    EXPECT_EQ(before_other, read_file(other));
}

TEST_F(Log, FailedReopenSkipsOutputUntilLaterReopenSucceeds)
{
    std::string sub = path("sub"), gone = path("sub.gone");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string main_log = path("main.log"), sub_log = sub + "/x.log";
    ASSERT_EQ(1, log_open(main_log.c_str(), GW_DEBUG, 0));
    ASSERT_EQ(2, log_open(sub_log.c_str(), GW_DEBUG, 0));

    // Moving the directory leaves the second log's path without a parent, so reopening it fails
    // with error 2, while main.log can still be reopened and receives the report.
    ASSERT_EQ(0, rename(sub.c_str(), gone.c_str()));
    log_reopen();
    log_info(0, "while-missing");
    std::vector<std::string> lines = lines_of_file(main_log);
    // Guards the index below: with fewer than three lines, size() - 3 would wrap around to a huge
    // number.
    ASSERT_GE(lines.size(), 3u);
    std::string failed = "ERROR: Couldn't re-open logfile `" + sub_log + "'.";
    // Counted from the end: the failure report, its system error line, then "while-missing" last.
    EXPECT_EQ(failed, lines[lines.size() - 3].substr(lines[lines.size() - 3].find("ERROR: ")));
    EXPECT_EQ("ERROR: System error 2: " + std::string(strerror(2)),
              lines[lines.size() - 2].substr(lines[lines.size() - 2].find("ERROR: ")));
    // The stream to the old file must not live on after the failed reopening, or the line would
    // turn up in the moved directory.
    EXPECT_EQ(0, count_of(read_file(gone + "/x.log"), "while-missing"));

    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    // The output kept its place and name in the table, so no new log_open is needed once the
    // directory is back.
    log_reopen();
    log_info(0, "after-recovery");
    EXPECT_EQ(1, count_of(read_file(sub_log), "after-recovery"));
}

TEST_F(Log, TableHoldsStandardErrorAnd127Files)
{
    std::string first = path("f0.log");
    // Index 0 is standard error, so f0.log gets index 1 and f126.log index 127, which makes 128
    // entries.
    for (int i = 1; i <= 127; ++i) {
        std::string name = path("f" + std::to_string(i - 1) + ".log");
        ASSERT_EQ(i, log_open(name.c_str(), GW_DEBUG, 0)) << name;
    }
    std::string extra = path("extra.log");
    EXPECT_EQ(-1, log_open(extra.c_str(), GW_DEBUG, 0));
    // The refusal comes before the file is opened; otherwise an empty file would be left behind.
    EXPECT_FALSE(std::filesystem::exists(extra));
    EXPECT_EQ(1, count_of(read_file(first),
                          "ERROR: Too many log files already open, not adding `" + extra + "'\n"));
    // Even a name already in the table is refused once it is full.
    EXPECT_EQ(-1, log_open(first.c_str(), GW_DEBUG, 0));
}

TEST_F(Log, FileNameOf1024BytesAcceptedAnd1025Rejected)
{
    std::string report = path("report.log");
    ASSERT_EQ(1, log_open(report.c_str(), GW_DEBUG, 0));

    // Components stay below the usual 255-byte limit.
    std::string deep = dir;
    // Each round adds 201 bytes. From a scratch directory of 30 bytes the path grows to 834, the
    // base with its slash is 835, and the last component gets 189 or 190 bytes.
    while (deep.size() < 1024 - 260) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    }
    std::string base = deep + "/";
    std::string name1024 = base + std::string(1024 - base.size(), 'n');
    std::string name1025 = base + std::string(1025 - base.size(), 'n');
    ASSERT_EQ(1024u, name1024.size());
    ASSERT_EQ(1025u, name1025.size());

    EXPECT_EQ(2, log_open(name1024.c_str(), GW_DEBUG, 0));
    log_info(0, "deep-line");
    EXPECT_EQ(1, count_of(read_file(name1024), "deep-line"));

    EXPECT_EQ(-1, log_open(name1025.c_str(), GW_DEBUG, 0));
    EXPECT_FALSE(std::filesystem::exists(name1025));
    // The report carries the full 1025-byte name: the limit of 512 applies to the format, not to
    // the text after expansion.
    EXPECT_EQ(1,
              count_of(read_file(report), "ERROR: Log filename too long: `" + name1025 + "'.\n"));
}

TEST_F(Log, OpenFailureReportsErrnoAndAddsNothing)
{
    std::string report = path("report.log");
    ASSERT_EQ(1, log_open(report.c_str(), GW_DEBUG, 0));
    // The missing parent directory makes the open fail with error 2, the number expected in the
    // system error line.
    std::string bad = path("no-such-dir/x.log");
    EXPECT_EQ(-1, log_open(bad.c_str(), GW_DEBUG, 0));
    std::string text = read_file(report);
    EXPECT_EQ(1, count_of(text, "ERROR: Couldn't open logfile `" + bad + "'.\n"));
    EXPECT_EQ(1, count_of(text, "ERROR: System error 2: " + std::string(strerror(2)) + "\n"));
    // The next output takes the next index: the failure added nothing.
    EXPECT_EQ(2, log_open(path("next.log").c_str(), GW_DEBUG, 0));
}

void *raw_thread_logs(void *)
{
    // This thread comes from pthread_create and not from gwthread_create, so the log has no number
    // for it and writes -1.
    log_info(0, "from-raw-thread");
    return nullptr;
}

struct BoundArgs {
    int idx;
};

// Binds the calling thread to the output in arg, logs at two levels, then unbinds with index 0 and
// logs once more. The three texts differ so that the test can tell which file got which.
void bound_thread_logs(void *arg)
{
    log_thread_to(static_cast<BoundArgs *>(arg)->idx);
    log_info(0, "bound-info");
    log_debug("tablegate", 0, "bound-debug");
    log_thread_to(0);
    log_info(0, "unbound-info");
}

TEST_F(Log, ThreadNumbersAndExclusiveBindings)
{
    std::string shared = path("shared.log"), excl = path("exclusive.log");
    ASSERT_EQ(1, log_open(shared.c_str(), GW_DEBUG, 0));
    // The last argument 1 makes the output exclusive: it takes lines only from threads bound to it
    // through log_thread_to.
    ASSERT_EQ(2, log_open(excl.c_str(), GW_INFO, 1));

    pthread_t raw;
    ASSERT_EQ(0, pthread_create(&raw, nullptr, raw_thread_logs, nullptr));
    pthread_join(raw, nullptr);
    EXPECT_EQ(1, count_of(read_file(shared), ids(-1) + "INFO: from-raw-thread\n"));

    // The index of the exclusive output. The thread is joined before args goes out of scope.
    BoundArgs args{2};
    long t = gwthread_create(bound_thread_logs, &args);
    ASSERT_GT(t, 0);
    gwthread_join(t);

    std::string s = read_file(shared), x = read_file(excl);
    // Shared outputs never see a bound thread's lines, the exclusive one
    // sees nothing else, and its own level still applies.
    EXPECT_EQ(1, count_of(s, "Logging thread `" + std::to_string(t % 1024) + "' to logfile `" +
                                 excl + "' with level `1'."));
    EXPECT_EQ(0, count_of(s, "INFO: bound-info"));
    EXPECT_EQ(1, count_of(x, ids(t) + "INFO: bound-info\n"));
    EXPECT_EQ(0, count_of(x, "bound-debug"));
    // A line refused by the exclusive output's level is dropped and does not fall back to the
    // shared outputs, although they take debug.
    EXPECT_EQ(0, count_of(s, "bound-debug"));
    EXPECT_EQ(1, count_of(s, ids(t) + "INFO: unbound-info\n"));
    EXPECT_EQ(0, count_of(x, "unbound-info"));
    EXPECT_EQ(0, count_of(x, "Added logfile"));
}

TEST_F(Log, SyslogEnableIsReported)
{
    std::string file = path("syslog.log");
    ASSERT_EQ(1, log_open(file.c_str(), GW_DEBUG, 0));
    log_set_syslog_facility("local3");
    // Level 5: the system log itself receives nothing from this test.
    log_set_syslog("tablegate-test", 5);
    // A null name must not produce a second report, so the count below stays at one.
    log_set_syslog(nullptr, 0);
    EXPECT_EQ(1, count_of(read_file(file), "DEBUG: Syslog logging enabled.\n"));
}

// Runs in the child of a death test. Standard error is opened up last, so the reports of the two
// log_open calls stay out of the text the parent matches.
void panic_with_outputs(const std::string &take, const std::string &refuse)
{
    log_open(take.c_str(), GW_PANIC, 0);
    log_open(refuse.c_str(), 5, 0);
    log_set_output_level(GW_DEBUG);
    log_panic(0, "fatal %d: %s", 5, "stop");
}

TEST_F(Log, PanicWritesEveryAcceptingOutputAndExits1)
{
    std::string take = path("take.log"), refuse = path("refuse.log");
    EXPECT_EXIT(panic_with_outputs(take, refuse), testing::ExitedWithCode(1),
                re_panic("fatal 5: stop"));
    // The match covers the whole file: at GW_PANIC it takes neither the report of its own opening
    // nor anything else but the panic line.
    EXPECT_TRUE(full_match(read_file(take), re_panic("fatal 5: stop") + "\n")) << read_file(take);
    EXPECT_EQ("", read_file(refuse));
}

void bound_thread_panics(void *arg)
{
    log_thread_to(static_cast<BoundArgs *>(arg)->idx);
    log_panic(0, "bound panic");
}

// The main thread waits in the join, which does not return, since the panic in the bound thread
// ends the whole process. Standard error must take messages before that, as the parent looks for
// the panic there.
void panic_from_bound_thread(const std::string &excl)
{
    log_set_output_level(GW_DEBUG);
    static BoundArgs args{log_open(excl.c_str(), GW_DEBUG, 1)};
    gwthread_join(gwthread_create(bound_thread_panics, &args));
}

TEST_F(Log, BoundThreadPanicReachesSharedOutputs)
{
    std::string excl = path("excl.log");
    EXPECT_EXIT(panic_from_bound_thread(excl), testing::ExitedWithCode(1), re_panic("bound panic"));
    // Being bound does not hold for a panic: it goes to the shared outputs, here standard error,
    // and not to the thread's own file.
    EXPECT_EQ(0, count_of(read_file(excl), "bound panic"));
}

void panic_without_outputs()
{
    log_close_all();
    log_panic(0, "nobody hears this");
}

TEST_F(Log, PanicExits1EvenWithNoOutput)
{
    // The pattern matches empty output only, so the exit status is the one trace of the panic.
    EXPECT_EXIT(panic_without_outputs(), testing::ExitedWithCode(1), "^$");
}

void log_before_init_then_panic()
{
    log_info(0, "early %s", "info");
    log_panic(0, "early panic %d", 1);
}

// Uses no fixture, because the fixture would initialise the library. The first check makes sure
// that no earlier test left it initialised.
TEST(LogUninitialised, MessagesGoToStandardErrorWithLineFormat)
{
    ASSERT_EQ(0, basekit_initialized());
    EXPECT_EXIT(log_before_init_then_panic(), testing::ExitedWithCode(1),
                std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] INFO: early info\n" +
                    re_panic("early panic 1"));
    // Shutting down without a start trips an assertion, which is reported as a panic. The source
    // line number is matched as digits, so edits to that file do not break the test.
    EXPECT_EXIT(basekit_shutdown(), testing::ExitedWithCode(1),
                re_panic("basekit/basekit.cpp:") + "[0-9]+" +
                    re_literal(": basekit_assert_init: Assertion `init != 0' failed."));
}

constexpr int WRITERS = 4;
// Each writer's lines are tallied in a block of this size. The pattern in the test reads the
// writer's number as one digit, so WRITERS may not exceed 10.
constexpr int LINES_PER_WRITER = 3000;
std::atomic<int> writers_done{0};

// arg holds the writer's number itself, not a pointer to it, so the creating loop may move on at
// once. The counter goes up only after the last line is logged, which tells the test when to stop
// reopening.
void hammer(void *arg)
{
    long n = reinterpret_cast<long>(arg);
    for (int i = 0; i < LINES_PER_WRITER; ++i)
        log_info(0, "writer %ld line %d %s", n, i, "payload-payload-payload-payload");
    writers_done.fetch_add(1);
}

TEST_F(Log, ThreadsLogWholeLinesWhileLogsAreReopened)
{
    std::string file = path("busy.log"), second = path("busy2.log");
    // Info and up: the thread module's debug lines stay out.
    ASSERT_EQ(1, log_open(file.c_str(), GW_INFO, 0));
    ASSERT_EQ(2, log_open(second.c_str(), GW_INFO, 0));
    // The first file is opened a second time, so the writers and the reopening also meet on a
    // stream shared by two outputs, and each line is due twice there.
    ASSERT_EQ(3, log_open(file.c_str(), GW_INFO, 0));

    writers_done = 0;
    long threads[WRITERS];
    for (long i = 0; i < WRITERS; ++i) {
        threads[i] = gwthread_create(hammer, reinterpret_cast<void *>(i));
        ASSERT_GT(threads[i], 0);
    }
    int reopens = 0;
    while (writers_done.load() < WRITERS) {
        // Reopens without pause while the writers are busy; a line lost, split or doubled during
        // the switch shows up in the tally below.
        log_reopen();
        ++reopens;
    }
    for (long t : threads)
        gwthread_join(t);
    EXPECT_GT(reopens, 0);

    // Group 3 is the writer and group 4 the line number; both stay empty for the reports of opened
    // files. Anything else, such as two lines run together, does not match and counts as bad.
    Pattern line_re(std::string(re_log_time) + "\\[[0-9]+\\] \\[([0-9]+)\\] INFO: "
                                               "(Added logfile .*|writer ([0-9]) line ([0-9]+) "
                                               "payload-payload-payload-payload)");
    struct Expect {
        std::string path;
        int copies;
    } outputs[] = {{file, 2}, {second, 1}};
    for (const Expect &o : outputs) {
        SCOPED_TRACE(o.path);
        std::vector<int> seen(WRITERS * LINES_PER_WRITER, 0);
        int bad = 0;
        for (const std::string &line : lines_of_file(o.path)) {
            std::vector<std::string> m;
            if (!line_re.match(line, &m)) {
                ++bad;
                continue;
            }
            if (!m[3].empty())
                ++seen[std::stoi(m[3]) * LINES_PER_WRITER + std::stoi(m[4])];
        }
        // Failures are summed and checked once, so a broken run gives two numbers and not
        // thousands of messages.
        EXPECT_EQ(0, bad);
        int wrong = 0;
        for (int c : seen)
            wrong += c != o.copies;
        EXPECT_EQ(0, wrong);
    }
}

// ---- Copy hook -----------------------------------------------------------------

std::vector<std::pair<int, std::string>> copies;
// The hook is called on whichever thread logs, without the log's lock: a
// thread's start logs from the new thread and its creator at once.
std::mutex copies_lock;

void collect_copy(int level, const char *text)
{
    std::lock_guard<std::mutex> hold(copies_lock);
    // The text is copied into a string of its own, so the entry does not depend on the caller's
    // buffer after the hook returns.
    copies.emplace_back(level, text);
}

TEST_F(Log, CopyHookGetsWholeLinesFromItsLevelUpWhateverTheOutputsTake)
{
    // The list is shared by the tests that use this hook, so each starts by emptying it.
    copies.clear();
    // Standard error is silenced (level 5) and no file is open: the copy does
    // not depend on any output taking the message.
    log_set_copy_hook(collect_copy, GW_WARNING);
    log_debug("tablegate", 0, "debug %d", 1);
    log_info(0, "info %d", 2);
    log_warning(0, "warning %d", 3);
    // A message with an error number reaches the hook as one text of two lines, which is why three
    // calls, not four, are expected.
    log_error(ENOENT, "error %s", "four");
    std::string long_arg(5000, 'x');
    log_error(0, "long %s", long_arg.c_str());
    log_set_copy_hook(nullptr, GW_WARNING);
    log_error(0, "after removal");

    ASSERT_EQ(3u, copies.size());
    EXPECT_EQ(GW_WARNING, copies[0].first);
    EXPECT_TRUE(full_match(copies[0].second,
                           std::string(re_log_time) + re_literal(ids(0) + "WARNING: warning 3\n")))
        << copies[0].second;
    EXPECT_EQ(GW_ERROR, copies[1].first);
    EXPECT_TRUE(full_match(copies[1].second,
                           std::string(re_log_time) + re_literal(ids(0) + "ERROR: error four\n") +
                               re_log_time +
                               re_literal(ids(0) + "ERROR: System error " + std::to_string(ENOENT) +
                                          ": " + strerror(ENOENT) + "\n")))
        << copies[1].second;
    // Cut to the hook's size, the line end included in the cut.
    EXPECT_EQ(static_cast<size_t>(LOG_COPY_SIZE - 1), copies[2].second.size());
    EXPECT_EQ(GW_ERROR, copies[2].first);
}

// A debug message is dropped at once when nothing takes debug lines; each
// kind of taker still gets it when it alone does, however the table came
// to take it (an output opened, a level changed, the outputs closed and
// one opened again, an exclusive output of a bound thread, the copy hook).
TEST_F(Log, DebugReachesWhateverAloneTakesIt)
{
    struct Case {
        const char *name;
        // Sets the outputs up; the file that is to hold the line, or "" for
        // the copy hook.
        std::function<std::string(const std::string &dir)> setup;
        bool bound; // logged by a thread bound to output 2
    };
    const std::vector<Case> cases = {
        {"a file opened at debug",
         [](const std::string &dir) {
             std::string f = dir + "/opened.log";
             log_open(f.c_str(), GW_DEBUG, 0);
             return f;
         },
         false},
        {"a file raised to debug",
         [](const std::string &dir) {
             std::string f = dir + "/raised.log";
             log_open(f.c_str(), GW_INFO, 0);
             // Logged while nothing takes debug lines. If the log kept its decision to drop them
             // after the level change, the later line would go missing.
             log_debug("tablegate", 0, "before the raise");
             log_set_log_level(GW_DEBUG);
             return f;
         },
         false},
        {"outputs closed, one opened again",
         [](const std::string &dir) {
             std::string f = dir + "/again.log";
             log_close_all();
             log_debug("tablegate", 0, "with no output");
             log_open(f.c_str(), GW_DEBUG, 0);
             return f;
         },
         false},
        {"an exclusive output of a bound thread",
         [](const std::string &dir) {
             std::string shared = dir + "/shared.log", f = dir + "/bound.log";
             // Has to be opened first: the thread below binds itself to index 2, which makes the
             // exclusive file the second one. At info it does not take the debug line itself.
             log_open(shared.c_str(), GW_INFO, 0);
             log_open(f.c_str(), GW_DEBUG, 1);
             return f;
         },
         true},
        {"the copy hook",
         [](const std::string &) {
             log_set_copy_hook(collect_copy, GW_DEBUG);
             return std::string();
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_close_all();
        // Closing removed standard error too; this puts it back at index 0, so that the files
        // opened by a case start at 1 again.
        log_init(); // standard error alone, silenced below
        // Left open, standard error would take debug lines itself, and the case's own output would
        // no longer be the only taker.
        log_set_output_level(5);
        copies.clear();
        std::string file = c.setup(dir);
        // The argument serves as a flag: null for an unbound thread, anything else for one bound
        // to output 2. Having no captures, the lambda converts to the plain function pointer that
        // gwthread_create takes.
        auto say = [](void *bound) {
            if (bound != nullptr)
                log_thread_to(2);
            log_debug("tablegate", 0, "the debug line");
            if (bound != nullptr)
                log_thread_to(0);
        };
        int self = 0;
        long t = gwthread_create(say, c.bound ? &self : nullptr);
        ASSERT_GT(t, 0);
        gwthread_join(t);
        // Taken away only after the join, when the thread has logged its line, and before copies
        // is read below without the lock.
        log_set_copy_hook(nullptr, GW_DEBUG);
        std::string text;
        for (const auto &copy : copies)
            text += copy.second;
        // A case that names a file is judged by that file alone; the text gathered from the hook
        // counts only when setup returned an empty name.
        if (!file.empty())
            text = read_file(file);
        EXPECT_EQ(1, count_of(text, "DEBUG: the debug line\n")) << text;
        EXPECT_EQ(0, count_of(text, "before the raise")) << text;
        EXPECT_EQ(0, count_of(text, "with no output")) << text;
    }
}

void write_copy_to_stderr(int level, const char *text)
{
    fprintf(stderr, "copy %d: %s", level, text);
}

// With all outputs closed, whatever reaches standard error was written by the hook. The error
// before the panic lies below the hook's level and must leave no trace.
void panic_with_copy_hook()
{
    log_close_all();
    log_set_copy_hook(write_copy_to_stderr, GW_PANIC);
    log_error(0, "below the hook's level");
    log_panic(0, "copied %s", "panic");
}

TEST_F(Log, PanicIsCopiedBeforeTheProcessEnds)
{
    // Anchored at both ends, so the copied panic must be the entire output: the error before it
    // would break the match.
    EXPECT_EXIT(panic_with_copy_hook(), testing::ExitedWithCode(1),
                "^copy 4: " + std::string(re_log_time) + "\\[[0-9]+\\] \\[[0-9]+\\] " +
                    re_literal("PANIC: copied panic") + "\n$");
}

} // namespace
