// Access log: markers, time stamps, reopening under the same name, and
// writers that run while the file is reopened.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "basekit/access_log.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "tests/support/testutil.h"

namespace {

// Parses the leading time stamp of `line` as UTC or local time.
time_t stamp_of(const std::string &line, bool local)
{
    // Starts from all zeros because strptime sets just the fields named in the format. It stops
    // after the seconds, so the text that follows the stamp in a log line doesn't matter.
    struct tm tm = {};
    if (strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr)
        return -1;
    if (local) {
        // -1 lets mktime work out whether summer time applies; a plain 0 would claim standard time
        // and could shift the result by an hour.
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    return timegm(&tm);
}

// Every test runs inside the library with a log file that collects the
// module's own reports; standard error stays quiet.
class AccessLog : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_scratch_dir("access");
        ASSERT_FALSE(dir.empty());
        log_set_output_level(5);
        report = path("report.log");
        ASSERT_EQ(1, log_open(report.c_str(), GW_DEBUG, 0));
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test before its own close, so the log is closed here too; after
        // a regular close this second call does nothing.
        access_log_close();
        // The error_code overload reports failure through `ec` instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Built before SetUp runs and destroyed after TearDown, so the log calls in both happen within
    // its lifetime.
    BasekitScope scope;
    std::string dir;
    std::string report;
};

TEST_F(AccessLog, ReopenWithoutOpenLogDoesNothing)
{
    // Comparing the whole report before and after shows that none of the three calls logs anything
    // when no access log is open.
    std::string before = read_file(report);
    access_log_reopen();
    access_log_write("nobody %d", 1);
    access_log_close();
    EXPECT_EQ(before, read_file(report));
    // Nothing but the report file exists in the directory.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        entries += e.path() != report;
    EXPECT_EQ(0, entries);
}

TEST_F(AccessLog, MarkersFrameEachOpenPeriodWithTimeStamps)
{
    struct Case {
        int local;
        int markers;
    } cases[] = {{0, 1}, {1, 1}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + "/" + std::to_string(c.markers));
        // Both flags go into the name, as in access-01 for UTC with markers, so each case has its
        // own files and its own "Started" message to count.
        std::string file = path("access-" + std::to_string(c.local) + std::to_string(c.markers));
        std::string moved = file + ".1";

        time_t before = time(nullptr);
        access_log_open(file.c_str(), c.local, c.markers);
        access_log_write("GET /%s %d", "index", 200);
        // The open file follows the rename, so the closing marker still lands in `moved`, while
        // the reopen creates a new file under the old name.
        ASSERT_EQ(0, rename(file.c_str(), moved.c_str()));
        access_log_reopen();
        access_log_write("GET /%s %d", "second", 404);
        access_log_close();
        access_log_write("after close");
        time_t after = time(nullptr);

        std::vector<std::string> first = lines_of_file(moved), second = lines_of_file(file);
        std::vector<std::string> want_first, want_second;
        if (c.markers) {
            want_first = {"Log begins", "GET /index 200", "Log ends"};
            want_second = {"Log begins", "GET /second 404", "Log ends"};
        } else {
            want_first = {"GET /index 200"};
            want_second = {"GET /second 404"};
        }
        // The sizes must agree before `check` runs, since it indexes `want` with positions taken
        // from `got`.
        ASSERT_EQ(want_first.size(), first.size());
        ASSERT_EQ(want_second.size(), second.size());
        auto check = [&](const std::vector<std::string> &got,
                         const std::vector<std::string> &want) {
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(got[i]);
                if (!c.markers) {
                    EXPECT_EQ(want[i], got[i]);
                    continue;
                }
                EXPECT_TRUE(full_match(got[i], std::string(re_log_time) + re_literal(want[i])));
                time_t t = stamp_of(got[i], c.local != 0);
                // One second of slack on either side absorbs rounding between the clock readings.
                // An unparsable stamp gives -1 and fails here.
                EXPECT_LE(before - 1, t);
                EXPECT_GE(after + 1, t);
            }
        };
        check(first, want_first);
        check(second, want_second);
        // A count of one, after an open and a reopen of the same name, means the reopen doesn't
        // repeat this message.
        EXPECT_EQ(1, count_of(read_file(report), "INFO: Started access logfile `" + file + "'.\n"));
    }
}

TEST_F(AccessLog, TimeZoneSettersSwitchTheStamp)
{
    // Only meaningful where local time is not UTC; TZ makes sure of that.
    const char *old_tz = getenv("TZ");
    // Copied because the later setenv may invalidate the string getenv returned; `old_tz` is
    // afterwards used just to tell a set variable from an unset one.
    std::string saved = old_tz ? old_tz : "";
    // POSIX counts zones west of Greenwich as positive, so -5 lies five hours ahead of UTC: 12:00
    // UTC is stamped 17:00.
    setenv("TZ", "XST-5", 1);
    tzset();

    std::string file = path("tz.log");
    access_log_open(file.c_str(), 0, 1);
    access_log_use_localtime();
    access_log_write("local");
    access_log_use_gmtime();
    access_log_write("utc");
    access_log_close();

    std::vector<std::string> lines = lines_of_file(file);
    ASSERT_EQ(4u, lines.size());
    time_t now = time(nullptr);
    // mktime needs the test zone to read the local stamp back, so this check comes before TZ is
    // restored. A stamp in the wrong zone would be 18000 seconds off.
    EXPECT_LE(std::abs(stamp_of(lines[1], true) - now), 5) << lines[1];
    EXPECT_LE(std::abs(stamp_of(lines[2], false) - now), 5) << lines[2];
    EXPECT_NE(lines[1].substr(0, 19), lines[2].substr(0, 19));

    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(AccessLog, OverlongFormatWritesTooLongLine)
{
    std::string file = path("long.log");
    access_log_open(file.c_str(), 0, 1);
    // Prefix of 20 bytes: a format of 5100 fits exactly, 5101 does not.
    std::string fits(5098, 'x');
    fits += "%s";
    access_log_write(fits.c_str(), "YY");
    // 5099 and the two bytes of "%s" make 5101, or 5121 with the prefix, one more than the 5120
    // that still fits.
    std::string too_long(5099, 'x');
    too_long += "%s";
    access_log_write(too_long.c_str(), "YY");
    access_log_close();

    std::vector<std::string> lines = lines_of_file(file);
    // Two markers and two messages: the overlong call leaves exactly one replacement line.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(std::string(5098, 'x') + "YY", lines[1].substr(20));
    EXPECT_TRUE(full_match(lines[2], std::string(re_log_time) + " <OUTPUT message too long>"))
        << lines[2].substr(0, 80);
}

TEST_F(AccessLog, FailuresAreReportedAndLeaveTheLogClosed)
{
    // Open of a file in a missing directory.
    std::string bad = path("missing/access.log");
    access_log_open(bad.c_str(), 0, 1);
    std::string text = read_file(report);
    EXPECT_EQ(1, count_of(text, "ERROR: Couldn't open logfile `" + bad + "'.\n"));
    EXPECT_EQ(1, count_of(text, "ERROR: System error 2: " + std::string(strerror(2)) + "\n"));

    // A name longer than 1024 bytes is refused before any open.
    std::string long_name = path(std::string(1100, 'a'));
    access_log_open(long_name.c_str(), 0, 1);
    EXPECT_EQ(1, count_of(read_file(report), "ERROR: Access Log filename too long: `" + long_name +
                                                 "', cannot open.\n"));

    // Reopen fails when the directory has gone: the log stays closed.
    std::string sub = path("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string file = sub + "/access.log";
    access_log_open(file.c_str(), 0, 1);
    // Moving the directory takes the open file along, so its end marker is still written there,
    // but the path used by the reopen no longer exists.
    ASSERT_EQ(0, rename(sub.c_str(), path("sub.gone").c_str()));
    access_log_reopen();
    EXPECT_EQ(
        1, count_of(read_file(report), "ERROR: Couldn't re-open access logfile `" + file + "'.\n"));
    // With the directory back, a write or reopen could create the file again; its absence below
    // shows that the failed reopen left the log closed.
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    access_log_write("lost");
    access_log_reopen();
    EXPECT_FALSE(std::filesystem::exists(file));
    std::vector<std::string> old = lines_of_file(path("sub.gone/access.log"));
    ASSERT_EQ(2u, old.size());
    EXPECT_NE(std::string::npos, old[1].find("Log ends"));
}

TEST_F(AccessLog, OpeningAgainClosesThePreviousFile)
{
    std::string one = path("one.log"), two = path("two.log");
    access_log_open(one.c_str(), 0, 1);
    access_log_open(two.c_str(), 0, 1);
    access_log_write("to two");
    access_log_close();
    EXPECT_EQ(1, count_of(read_file(report), "WARNING: Opening an already opened access log\n"));
    std::vector<std::string> a = lines_of_file(one), b = lines_of_file(two);
    ASSERT_EQ(2u, a.size());
    EXPECT_NE(std::string::npos, a[1].find("Log ends"));
    ASSERT_EQ(3u, b.size());
    EXPECT_NE(std::string::npos, b[1].find("to two"));
}

constexpr int WRITERS = 4;
constexpr int LINES_PER_WRITER = 2000;
std::atomic<int> writers_done{0};

void write_records(void *arg)
{
    // The writer's number travels in the pointer value itself, so there is no memory to keep alive
    // or free.
    long n = reinterpret_cast<long>(arg);
    for (int i = 0; i < LINES_PER_WRITER; ++i)
        access_log_write("writer %ld record %d %s", n, i, "0123456789abcdef0123456789abcdef");
    // Counted after the last write, so the main thread keeps reopening until every writer has
    // written all its lines.
    writers_done.fetch_add(1);
}

TEST_F(AccessLog, WritersKeepWholeLinesAcrossReopens)
{
    std::string file = path("busy.log");
    access_log_open(file.c_str(), 0, 1);
    writers_done = 0;
    long threads[WRITERS];
    for (long i = 0; i < WRITERS; ++i) {
        threads[i] = gwthread_create(write_records, reinterpret_cast<void *>(i));
        ASSERT_GT(threads[i], 0);
    }
    int reopens = 0;
    // The file isn't renamed here, so every reopen appends to it and all records and markers
    // collect in one place.
    while (writers_done.load() < WRITERS) {
        access_log_reopen();
        ++reopens;
    }
    for (long t : threads)
        gwthread_join(t);
    access_log_close();

    // Group 1 is the whole text, groups 2 and 3 the writer and record numbers, which stay empty
    // for markers. A single digit for the writer limits WRITERS to 10.
    Pattern re(std::string(re_log_time) + "(Log begins|Log ends|writer ([0-9]) record ([0-9]+) "
                                          "0123456789abcdef0123456789abcdef)");
    std::vector<int> seen(WRITERS * LINES_PER_WRITER, 0);
    int bad = 0, begins = 0, ends = 0;
    for (const std::string &line : lines_of_file(file)) {
        std::vector<std::string> m;
        if (!re.match(line, &m)) {
            ++bad;
            continue;
        }
        // Each record has its own slot: writer 2, record 17 counts in 2 * 2000 + 17 = 4017.
        if (!m[2].empty())
            ++seen[std::stoi(m[2]) * LINES_PER_WRITER + std::stoi(m[3])];
        else if (m[1] == "Log begins")
            ++begins;
        else
            ++ends;
    }
    EXPECT_EQ(0, bad);
    int wrong = 0;
    // A slot at 0 is a lost line and one above 1 a duplicate; both count as wrong.
    for (int c : seen)
        wrong += c != 1;
    EXPECT_EQ(0, wrong);
    // The open writes one begin marker, each reopen an end and a begin, and the close the last
    // end: 3 reopens give 4 of each.
    EXPECT_EQ(reopens + 1, begins);
    EXPECT_EQ(reopens + 1, ends);
}

std::atomic<int> stop_writing{0};

void write_until_stopped(void *)
{
    while (!stop_writing.load())
        access_log_write("racing %s", "writer");
}

// Writers that wait at the gate while the log closes find it closed and
// write nothing; the gate itself stays valid for them.
TEST_F(AccessLog, CloseWhileWritersRun)
{
    std::string file = path("closing.log");
    for (int round = 0; round < 20; ++round) {
        access_log_open(file.c_str(), 0, 1);
        // Cleared before the threads start, or the flag left from the previous round would end
        // them at once.
        stop_writing = 0;
        long threads[WRITERS];
        for (long &t : threads)
            t = gwthread_create(write_until_stopped, nullptr);
        // Gives the writers time to get going, so that the close meets them in the middle of
        // writing.
        gwthread_sleep(0.005);
        access_log_close();
        // Set after the close, so the writers go on calling into the closed log for a moment.
        stop_writing = 1;
        for (long t : threads)
            gwthread_join(t);
    }
    std::vector<std::string> lines = lines_of_file(file);
    int begins = 0, ends = 0;
    for (const std::string &line : lines) {
        begins += line.find("Log begins") != std::string::npos;
        ends += line.find("Log ends") != std::string::npos;
    }
    // All 20 rounds append to the same file, one marker pair each. The number of "racing" lines
    // depends on timing and isn't checked.
    EXPECT_EQ(20, begins);
    EXPECT_EQ(20, ends);
}

} // namespace
