// Command-line options, PID file, daemonising, supervision, the version
// report and the address-pattern tests.
//
// Everything that applies options runs in a forked process of its own (or a
// death test), so that the test program keeps its own signals, descriptors
// and log settings. Supervision tests vary the lifetime of the worker child;
// the supervisor's pauses are the real ones.
#include "basekit/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#if __has_include(<libxml/xmlversion.h>)
#include <libxml/xmlversion.h>
#endif
#if __has_include(<sqlite3.h>)
#include <sqlite3.h>
#endif

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "tests/support/testutil.h"

namespace {

// ---- Helpers ---------------------------------------------------------------

// An argument vector that get_and_set_debugs may keep pointers into.
struct Args {
    // The strings own the characters and ptrs points into them. The text must therefore stay
    // unchanged once the object is built, and a copied Args would still point into the original's
    // strings.
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    explicit Args(std::vector<std::string> t) : text(std::move(t))
    {
        for (std::string &s : text)
            ptrs.push_back(s.data());
        // An argument vector ends with a null pointer by C convention. argc() counts the strings
        // alone, so the terminator is not included in it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char **argv() { return ptrs.data(); }
};

// The monotonic clock does not jump when the system time is set, and its readings can be compared
// between processes. The supervision tests rely on that when they subtract start times recorded by
// different workers.
double now_mono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_seconds(double s)
{
    // The whole seconds and the rest are split, so 2.5 becomes 2 s and 500000000 ns. On an
    // interruption nanosleep stores the remaining time in ts, so a worker that handles SIGHUP
    // still sleeps its full lifetime.
    struct timespec ts = {static_cast<time_t>(s), static_cast<long>((s - (time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

bool file_exists(const std::string &path)
{
    // A failure of stat for whatever reason counts as absence, not just a missing file.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the mode changes. The explicit chmod gives exactly the requested bits, which the umask could
    // otherwise reduce at creation.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A process started by a test: its standard output and error go to files
// in `dir`; it leads a process group of its own so that a stuck run can be
// cleaned up completely.
struct Child {
    // The pid is set by start_child and status by wait_child. Status is the raw wait value, so
    // exited_with first checks for a normal exit: a child killed by a signal matches no code. The
    // output files are read anew at each call, which lets tests poll err() while the child still
    // runs.
    pid_t pid = -1;
    std::string dir;
    int status = -1;

    std::string out() const { return read_file(dir + "/stdout"); }
    std::string err() const { return read_file(dir + "/stderr"); }
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

Child start_child(const std::string &dir, const std::function<int()> &body)
{
    Child c;
    c.dir = dir;
    // Text still buffered at the fork would be copied into the child and written twice, so all
    // streams are flushed first.
    fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        // The group gets the child's own pid as its number. wait_child depends on this when it
        // signals the negative pid.
        setpgid(0, 0);
        int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // From here on everything the body prints or logs lands in the two files. The original
        // descriptors are closed because the duplicates on 1 and 2 are enough.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
        int rc = body();
        fflush(nullptr);
        // A normal exit, unlike _exit, runs the registered exit handlers. The PID file tests need
        // this, as they see the file while the body runs and expect it gone once the process has
        // ended.
        exit(rc);
    }
    return c;
}

// Waits up to `timeout` seconds; a child still running then is killed with
// its whole group and the wait reported as failed.
bool wait_child(Child &c, double timeout)
{
    double until = now_mono() + timeout;
    while (now_mono() < until) {
        // With WNOHANG the call returns 0 while the child runs and the pid once it has ended, when
        // status is filled in. Polling every 20 ms is what makes the time limit possible.
        pid_t r = waitpid(c.pid, &c.status, WNOHANG);
        if (r == c.pid)
            return true;
        sleep_seconds(0.02);
    }
    // The negative pid reaches the whole group, so a supervisor's worker goes with it. A daemon
    // that has started its own session is outside the group and is not reached. The blocking wait
    // then reaps the child.
    kill(-c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
    return false;
}

Child run_child(const std::string &tag, const std::function<int()> &body, double timeout = 20)
{
    // Each run gets a scratch directory of its own for its output. A timeout is recorded as a
    // failure without leaving the function, so the caller still has the child's status and stderr
    // for its messages.
    Child c = start_child(make_scratch_dir(tag), body);
    EXPECT_TRUE(wait_child(c, timeout)) << "timed out";
    return c;
}

// Waits until `pred` holds, up to `timeout` seconds.
bool wait_for(const std::function<bool()> &pred, double timeout)
{
    double until = now_mono() + timeout;
    while (now_mono() < until) {
        if (pred())
            return true;
        sleep_seconds(0.02);
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    return pred();
}

int own_options(int index, int, char **argv)
{
    // The return value is the number of further arguments the option takes: 0 for a plain switch,
    // 1 for "--own", and -1 for an option the program does not know. The argument count is
    // ignored, so "--own" claims one even when it stands last.
    if (strcmp(argv[index], "-H") == 0 || strcmp(argv[index], "--tryhttp") == 0)
        return 0;
    if (strcmp(argv[index], "--own") == 0)
        return 1;
    return -1;
}

// Applies `args` in a child and returns it; the child prints the index found.
Child parse_in_child(std::vector<std::string> args, arg_func_t *callback)
{
    // The index goes to standard output and the log to standard error, so the caller can check the
    // two apart. Parsing in a child keeps log levels and open log files from leaking into the next
    // case.
    return run_child("opts", [&]() {
        basekit_init();
        Args a(args);
        int index = get_and_set_debugs(a.argc(), a.argv(), callback);
        printf("index=%d\n", index);
        // One probe for each place name shows which debug messages pass the level and the place
        // filter that the options have just set.
        for (const char *place : {"gw.msg", "basekit.cfg", "basekit.log"})
            log_debug(place, 0, "probe %s", place);
        return 0;
    });
}

} // namespace

// ---- Option parsing --------------------------------------------------------------

TEST(UtilsOptions, ArgumentVectors)
{
    std::string dir = make_scratch_dir("optfiles");
    // Each case that logs to a file has its own, so text left by one case cannot satisfy the
    // checks of another.
    std::string x = dir + "/x.log", y = dir + "/y.log", z = dir + "/z.log";
    const std::string none = "Debug_lvl = -1, no -F log file";
    // The index is where parsing stopped: the first argument that is not an option, or argc when
    // there is none. Set quiet_console when the console level hides INFO, since the settings line
    // is then looked up in the log file.
    struct Case {
        std::vector<std::string> args;
        arg_func_t *callback;
        int index;
        std::string info;     // the settings line, on the console or in the log file
        bool quiet_console;   // console level above info
        std::string log_file; // the log file that must have been opened, or ""
        std::string places;   // the debug places line, or ""
        std::vector<std::string> shown, hidden; // debug probes after the call
    };
    // In the second case the three options with their values fill places 1 to 6, so "my.conf" is
    // at 7. In the third, parsing stops at "a.conf" in place 9 and the "-v 9" behind it has no
    // effect: the level stays 3. A "--" is skipped and ends the options, which makes "-odd.conf"
    // at 2 a plain argument. In the "--own -v -v 1" case the first "-v" is consumed as the value
    // of "--own", and the second sets level 1.
    const Case cases[] = {
        {{"prog"}, nullptr, 1, none, false, "", "", {"gw.msg", "basekit.cfg"}, {}},
        {{"prog", "-v", "2", "-F", x, "-V", "1", "my.conf"},
         nullptr,
         7,
         "Debug_lvl = 2, log_file = " + x + ", log_lvl = 1",
         true,
         x,
         "",
         {},
         {}},
        {{"prog", "--verbosity", "3", "--logfile", y, "--fileverbosity", "0", "--debug",
          "basekit.*,-basekit.cfg", "a.conf", "-v", "9"},
         nullptr,
         9,
         "Debug_lvl = 3, log_file = " + y + ", log_lvl = 0",
         true,
         y,
         "Debug places: `basekit.*,-basekit.cfg'",
         {"basekit.log"},
         {"gw.msg", "basekit.cfg"}},
        {{"prog", "-D", "gw.msg", "x"},
         nullptr,
         3,
         none,
         false,
         "",
         "Debug places: `gw.msg'",
         {"gw.msg"},
         {"basekit.cfg", "basekit.log"}},
        {{"prog", "--", "-odd.conf"}, nullptr, 2, none, false, "", "", {}, {}},
        {{"prog", "-v", "1", "--"},
         nullptr,
         4,
         "Debug_lvl = 1, no -F log file",
         false,
         "",
         "",
         {},
         {"gw.msg"}},
        // A later repetition overrides; no non-option means argc.
        {{"prog", "-v", "1", "-V", "3", "--verbosity", "0", "-F", z, "-V", "1"},
         nullptr,
         11,
         "Debug_lvl = 0, log_file = " + z + ", log_lvl = 1",
         false,
         z,
         "",
         {},
         {}},
        {{"prog", "-v", "abc"}, nullptr, 3, "Debug_lvl = 0, no -F log file", false, "", "", {}, {}},
        // The program's own options, consuming nothing or one argument.
        {{"prog", "-H", "--tryhttp", "t.conf"}, own_options, 3, none, false, "", "", {}, {}},
        {{"prog", "--own", "-v", "-v", "1", "t.conf"},
         own_options,
         5,
         "Debug_lvl = 1, no -F log file",
         false,
         "",
         "",
         {},
         {}},
        {{"prog", "--own"}, own_options, 2, none, false, "", "", {}, {}},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Child child = parse_in_child(c.args, c.callback);
        EXPECT_TRUE(child.exited_with(0)) << child.err();
        // The comparison is exact, so log text that strayed to standard output would fail it.
        EXPECT_EQ(child.out(), "index=" + std::to_string(c.index) + "\n");
        std::string err = child.err();
        std::string file = c.log_file.empty() ? "" : read_file(c.log_file);
        // The settings and places lines are looked up where the levels let INFO through: the log
        // file when the console is quiet, the console otherwise.
        std::string seen = c.quiet_console ? file : err;
        EXPECT_NE(seen.find("INFO: " + c.info + "\n"), std::string::npos) << seen;
        if (c.quiet_console) {
            EXPECT_EQ(err.find("INFO: "), std::string::npos) << err;
        }
        if (c.places.empty()) {
            EXPECT_EQ(seen.find("Debug places:"), std::string::npos) << seen;
        } else {
            EXPECT_NE(seen.find("INFO: " + c.places + "\n"), std::string::npos) << seen;
        }
        for (const std::string &p : c.shown)
            EXPECT_NE(seen.find("DEBUG: probe " + p + "\n"), std::string::npos) << p;
        // A hidden probe must be absent from the console and from the log file alike, so both
        // texts are searched together.
        for (const std::string &p : c.hidden)
            EXPECT_EQ((err + file).find("DEBUG: probe " + p + "\n"), std::string::npos) << p;
    }
}

TEST(UtilsOptionsDeathTest, MissingArguments)
{
    // Both spellings of seven options that take a value. A new option with an argument belongs
    // here in both forms.
    const char *options[] = {"-v", "--verbosity", "-F", "--logfile",      "-V", "--fileverbosity",
                             "-D", "--debug",     "-X", "--panic-script", "-p", "--pid-file",
                             "-u", "--user"};
    for (const char *opt : options) {
        SCOPED_TRACE(opt);
        // The tested option comes last, with just the terminating null behind it. The valid "-v 1"
        // in front shows that the check also works after an option has been parsed.
        Args a({"prog", "-v", "1", opt});
        EXPECT_EXIT(get_and_set_debugs(a.argc(), a.argv(), nullptr), testing::ExitedWithCode(1),
                    re_panic(std::string("Missing argument for option ") + opt + "\n"));
    }
    // A log file name may not look like an option.
    for (const char *opt : {"-F", "--logfile"}) {
        // Here a value does follow, but "-x" starts with a dash, so the log file option reports it
        // as missing instead of creating a file of that name.
        Args a({"prog", opt, "-x", "my.conf"});
        EXPECT_EXIT(get_and_set_debugs(a.argc(), a.argv(), nullptr), testing::ExitedWithCode(1),
                    re_panic(std::string("Missing argument for option ") + opt + "\n"));
    }
}

TEST(UtilsOptionsDeathTest, UnknownOptions)
{
    struct Case {
        std::vector<std::string> args;
        arg_func_t *callback;
        std::string unknown;
    };
    // "-H" is unknown without a callback but passes with own_options, where parsing goes on and
    // fails at "-Z". A lone "-" is no file name, and "--verbose" is not accepted as a short form
    // of "--verbosity".
    const Case cases[] = {
        {{"prog", "-x", "a.conf"}, nullptr, "-x"},
        {{"prog", "-H"}, nullptr, "-H"},
        {{"prog", "-H", "-Z"}, own_options, "-Z"},
        {{"prog", "-v", "1", "-"}, own_options, "-"},
        {{"prog", "--verbose", "1"}, own_options, "--verbose"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unknown);
        Args a(c.args);
        // The anchor requires the message about the option to come first on standard error. The
        // panic that ends the process follows it, with its log prefix covered by the open part
        // between them.
        EXPECT_EXIT(get_and_set_debugs(a.argc(), a.argv(), c.callback), testing::ExitedWithCode(1),
                    "^" + re_literal("Unknown option " + c.unknown + ", exiting.\n") + ".*" +
                        re_panic("Option parsing failed"));
    }
}

TEST(UtilsOptions, GenerateSkeletonEndsBeforeLaterArguments)
{
    for (const char *opt : {"-g", "--generate"}) {
        SCOPED_TRACE(opt);
        Child c = run_child("gen", [&]() {
            // The call is expected to end the process itself with status 0. If it returned, the
            // child would exit with 42 and the status check would fail; "-unknown" behind the
            // option must not be looked at either.
            basekit_init();
            Args a({"prog", "-v", "1", opt, "-unknown", "x.conf"});
            get_and_set_debugs(a.argc(), a.argv(), nullptr);
            return 42;
        });
        EXPECT_TRUE(c.exited_with(0)) << c.err();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(c.out().rfind("#\n#  Single Group\n#\ngroup = core\nadmin-port = ", 0), 0u);
        // The leading newline counts a group only at the start of a line, and the first group is
        // included because comment lines precede it. The number has to follow when a group is
        // added to or removed from the skeleton.
        EXPECT_EQ(count_of(c.out(), "\ngroup = "), 28u);
        EXPECT_EQ(c.err().find("Unknown option"), std::string::npos) << c.err();
    }
}

TEST(UtilsOptions, VersionOptionPrintsReportForProgramName)
{
    Child c = run_child("version", []() {
        basekit_init();
        // The program is given with its full path, but the report must name it "tgbox", the last
        // component alone. As with the skeleton, 42 would mean that the call came back.
        Args a({"/usr/local/sbin/tgbox", "--version", "-unknown"});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        return 42;
    });
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    std::vector<std::string> lines = lines_of(c.out());
    // The size is asserted before the lines are indexed, so a shorter report stops the test
    // instead of reading past the end.
    ASSERT_EQ(lines.size(), 7u) << c.out();
    EXPECT_EQ(lines[0].rfind("Zaverin tgbox version `", 0), 0u) << lines[0];
    EXPECT_EQ(lines[6], "Using native malloc.");
}

// ---- User change -----------------------------------------------------------------

TEST(UtilsUserDeathTest, UnknownUser)
{
    Args a({"prog", "-u", "no-such-user-tg"});
    EXPECT_EXIT(get_and_set_debugs(a.argc(), a.argv(), nullptr), testing::ExitedWithCode(1),
                re_literal("ERROR: Could not find a user `no-such-user-tg' in system.\n") + ".*" +
                    re_panic("Could not change to user `no-such-user-tg'."));
}

TEST(UtilsUser, ChangesToUser)
{
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    // The ids are copied out at once because getpwnam returns storage that a later lookup may
    // overwrite.
    uid_t want_uid = pw->pw_uid;
    gid_t want_gid = pw->pw_gid;
    Child c = run_child("user", []() {
        Args a({"prog", "--user", "nobody"});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        // Real and effective ids are both printed, so a change that left the real user or group
        // behind would show.
        printf("%ld %ld %ld %ld\n", (long)getuid(), (long)geteuid(), (long)getgid(),
               (long)getegid());
        return 0;
    });
    // A root run must end with all four ids changed. Otherwise the change fails at the group,
    // which is switched before the user: giving up root first would also give up the right to
    // change the group.
    if (geteuid() == 0) {
        EXPECT_TRUE(c.exited_with(0)) << c.err();
        EXPECT_EQ(c.out(), std::to_string(want_uid) + " " + std::to_string(want_uid) + " " +
                               std::to_string(want_gid) + " " + std::to_string(want_gid) + "\n");
    } else {
        // Without the privilege the group change is refused first.
        EXPECT_TRUE(c.exited_with(1));
        EXPECT_NE(c.err().find("ERROR: Could not change group id from " + std::to_string(getgid()) +
                               " to " + std::to_string(want_gid) + ".\n"),
                  std::string::npos)
            << c.err();
        EXPECT_NE(c.err().find("PANIC: Could not change to user `nobody'."), std::string::npos);
    }
}

// ---- Paths relative to the start directory ----------------------------------------

// "path=>absolute" lines of path_make_absolute for each of `paths`.
std::string absolute_forms(const std::vector<std::string> &paths)
{
    std::string out;
    for (const std::string &p : paths) {
        Octstr *os = octstr_create(p.c_str());
        // The path is rewritten in place, so the result is read from the same Octstr before it is
        // destroyed.
        path_make_absolute(os);
        out += p + "=>" + octstr_get_cstr(os) + "\n";
        octstr_destroy(os);
    }
    return out;
}

// The options' files and later paths keep the meaning they had in the
// directory the program was started from, also after the process has
// changed to "/" (as "-d" does); without a record the current directory
// counts.
TEST(UtilsPaths, RelativePathsAreTakenAgainstTheStartDirectory)
{
    std::string dir = make_scratch_dir("paths");
    char buf[4096];
    // The directory is read back with getcwd because that gives the resolved path, which may
    // differ from the scratch name if a symbolic link is involved. The test then leaves for "/",
    // so each child has to enter the directory itself.
    ASSERT_EQ(0, chdir(dir.c_str()));
    std::string here = getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
    ASSERT_EQ(0, chdir("/"));
    // "./a/b" loses its leading "./" and "." becomes the directory itself, but "../up" is joined
    // as it stands, giving here + "/../up". Absolute and empty paths stay unchanged.
    const std::vector<std::string> paths = {"x.conf", "./a/b", "../up", ".", "/etc/abs", ""};
    const std::string expected = "x.conf=>" + here + "/x.conf\n./a/b=>" + here + "/a/b\n../up=>" +
                                 here + "/../up\n.=>" + here + "\n/etc/abs=>/etc/abs\n=>\n";

    Child c = run_child("paths-opts", [&]() {
        // Status 2 sets a failed chdir apart from the status 1 with which a panic ends the
        // process.
        if (chdir(here.c_str()) != 0)
            return 2;
        basekit_init();
        // The panic script does not exist in this directory, yet the start succeeds: without "-P"
        // its path is not checked.
        Args a({"prog", "-p", "rel.pid", "-F", "rel.log", "-X", "./script"});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        // Files given as options are where the operator meant them.
        bool pid_here = file_exists(here + "/rel.pid") && file_exists(here + "/rel.log");
        // Moving away before the conversion shows that the start directory was recorded when the
        // options were parsed. With the current directory in use, "x.conf" would become "/x.conf".
        if (chdir("/") != 0)
            return 2;
        printf("%s%s", pid_here ? "files here\n" : "files elsewhere\n",
               absolute_forms(paths).c_str());
        return 0;
    });
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    EXPECT_EQ("files here\n" + expected, c.out());
    EXPECT_NE(std::string::npos,
              c.err().find("INFO: Debug_lvl = -1, log_file = " + here + "/rel.log, log_lvl = 0\n"))
        << c.err();

    // No record: the current directory at the call; the root joins with
    // no doubled slash.
    c = run_child("paths-cwd", [&]() {
        // get_and_set_debugs is not called in this child, so no start directory is on record and
        // each conversion uses the directory of that moment.
        if (chdir(here.c_str()) != 0)
            return 2;
        basekit_init();
        std::string in_dir = absolute_forms(paths);
        if (chdir("/") != 0)
            return 2;
        printf("%s%s", in_dir.c_str(), absolute_forms({"x.conf"}).c_str());
        return 0;
    });
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    EXPECT_EQ(expected + "x.conf=>/x.conf\n", c.out());
}

// ---- Daemonising -------------------------------------------------------------------

TEST(UtilsDaemon, DetachesAndWritesPidFile)
{
    std::string dir = make_scratch_dir("daemon");
    std::string pidfile = dir + "/d.pid";
    std::string report = dir + "/report";
    Child c = run_child("daemon-parent", [&]() {
        // The process that run_child waits for is the parent, which ends with status 0 inside
        // get_and_set_debugs. The rest of the body runs in the daemon, whose output no longer
        // reaches the test, so it reports through a file.
        Args a({"prog", "-d", "-p", pidfile});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        // Only the daemon gets here.
        char cwd[256] = "";
        char fd0[64] = "", fd1[64] = "", fd2[64] = "";
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            strcpy(cwd, "?");
        // readlink does not terminate its result. The zeroed buffers and the length of one less
        // than their size keep each string ended.
        readlink("/proc/self/fd/0", fd0, sizeof(fd0) - 1);
        readlink("/proc/self/fd/1", fd1, sizeof(fd1) - 1);
        readlink("/proc/self/fd/2", fd2, sizeof(fd2) - 1);
        std::ostringstream os;
        os << getpid() << " " << (getsid(0) == getpid()) << " " << cwd << " " << fd0 << " " << fd1
           << " " << fd2 << " " << read_file(pidfile);
        // The report is written under another name and then renamed. The test polls for the final
        // name, so it cannot find a file that is only half written.
        std::string tmp = report + ".tmp";
        std::ofstream(tmp) << os.str();
        rename(tmp.c_str(), report.c_str());
        return 0;
    });
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    ASSERT_TRUE(wait_for([&]() { return file_exists(report); }, 10));
    // The fields are read back in the order the daemon wrote them, separated by spaces. The last
    // one is the content of the PID file as the daemon saw it.
    std::istringstream in(read_file(report));
    long pid = 0, pid_in_file = 0;
    int leader = 0;
    std::string cwd, fd0, fd1, fd2;
    in >> pid >> leader >> cwd >> fd0 >> fd1 >> fd2 >> pid_in_file;
    EXPECT_NE(pid, static_cast<long>(c.pid));
    EXPECT_EQ(leader, 1);
    EXPECT_EQ(cwd, "/");
    EXPECT_EQ(fd0, "/dev/null");
    EXPECT_EQ(fd1, "/dev/null");
    EXPECT_EQ(fd2, "/dev/null");
    // The PID file names the daemon, which removes it when it ends.
    EXPECT_EQ(pid_in_file, pid);
    // The daemon is no child of the test and cannot be waited for, so its end is observed through
    // the removal of its PID file.
    EXPECT_TRUE(wait_for([&]() { return !file_exists(pidfile); }, 10));
}

TEST(UtilsDaemonDeathTest, FailedForkIsAPanic)
{
    // Without room for one more process the fork fails; the parent must not
    // pretend to have started a daemon.
    struct passwd *pw = getpwnam("nobody");
    // Linux does not apply the process limit to root. A root run therefore needs "-u nobody" to
    // drop the privilege before "-d" tries to fork.
    bool as_root = geteuid() == 0;
    if (as_root && pw == nullptr)
        GTEST_SKIP() << "no user nobody to drop to";
    // This runs in the death test's child, so neither the limit nor the change of user affects the
    // test program.
    auto daemonise_without_room = [as_root]() {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        Args a(as_root ? std::vector<std::string>{"prog", "-u", "nobody", "-d"}
                       : std::vector<std::string>{"prog", "-d"});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        // Reached only if the call returns. The exit with status 0 then fails the test, which
        // wants status 1 and the panic with EAGAIN as its system error.
        fprintf(stderr, "daemon running\n");
        exit(0);
    };
    EXPECT_EXIT(daemonise_without_room(), testing::ExitedWithCode(1),
                re_panic("Could not fork to become a daemon.") + "\n.*System error " +
                    std::to_string(EAGAIN) + ": ");
}

namespace {

// A log line of any process and thread at `level` with `text`, as a regular
// expression.
std::string re_line(const std::string &level, const std::string &text)
{
    // The time and the two bracketed numbers may vary, while the level and text are escaped and
    // have to match literally. The pattern includes the line end, so patterns can be joined to
    // describe several lines in order.
    return std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] " +
           re_literal(level + ": " + text) + "\n";
}

// The daemon's side of one start-up: what it does once get_and_set_debugs
// has returned in it (in the first child with "-P"), and what the parent
// left behind must then do.
struct ReportCase {
    // The bound is what daemon_wait_for_ready receives, in seconds. The two waits limit how long
    // the parent may take, measured around the whole run, with the lower one included and the
    // upper one not.
    const char *what;
    std::vector<std::string> extra;
    int bound;
    std::function<void()> daemon;
    int parent_status;
    std::string parent_err; // regular expression for all of it
    double min_wait, max_wait;
};

} // namespace

TEST(UtilsDaemon, ParentEndsWithTheDaemonsReport)
{
    std::string dir = make_scratch_dir("report");
    // The daemon creates this file as the sign that it kept running after its report. The path is
    // captured by value, so the helper does not depend on the variable.
    std::string done = dir + "/done";
    auto mark_done = [done]() { write_file(done, "done\n"); };
    std::string daemon_pid = "Daemon process with PID \\([0-9]+\\) ";
    // Before the report the parent passes on warnings and panics but not the INFO line, and after
    // it nothing more: "after the report" must not show up. In the bound case the daemon is ready
    // after 2 s but the parent gives up after 1 s. Ending between 1.0 and 1.8 s shows that it did
    // not wait for the late report.
    const ReportCase cases[] = {
        {"report after a second",
         {},
         30,
         [&]() {
             log_info(0, "not for the parent");
             log_warning(0, "starting %s", "slowly");
             sleep_seconds(1);
             daemon_report_ready();
             log_warning(0, "after the report");
             mark_done();
         },
         0,
         re_line("WARNING", "starting slowly"),
         1.0,
         10},
        {"panic",
         {},
         30,
         [&]() { log_panic(ENOENT, "cannot %s", "start"); },
         1,
         re_line("PANIC", "cannot start") +
             re_line("PANIC", "System error " + std::to_string(ENOENT) + ": " + strerror(ENOENT)),
         0,
         10},
        {"exit without a report",
         {},
         30,
         [&]() { _exit(3); },
         1,
         std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] ERROR: " + daemon_pid +
             re_literal("exited with status 3 before its start-up was complete.\n"),
         0,
         10},
        {"killed",
         {},
         30,
         [&]() { raise(SIGKILL); },
         1,
         std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] ERROR: " + daemon_pid +
             re_literal("died due to signal 9 before its start-up was complete.\n"),
         0,
         10},
        // The daemon's late report, to a parent that has gone, does not end it.
        {"bound passes",
         {},
         1,
         [&]() {
             sleep_seconds(2);
             daemon_report_ready();
             mark_done();
         },
         1,
         std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] ERROR: " + daemon_pid +
             re_literal("did not complete its start-up within 1 seconds; it keeps running.\n"),
         1.0,
         1.8},
        {"first child of a supervisor reports",
         {"-P"},
         30,
         [&]() {
             sleep_seconds(0.5);
             daemon_report_ready();
             mark_done();
         },
         0,
         "",
         0.5,
         10},
        {"first child of a supervisor panics",
         {"-P"},
         30,
         [&]() { log_panic(0, "child cannot start"); },
         1,
         re_line("PANIC", "child cannot start"),
         0,
         10},
    };
    for (const ReportCase &k : cases) {
        SCOPED_TRACE(k.what);
        // The mark of an earlier case would make this one pass without a running daemon, so it is
        // removed first.
        unlink(done.c_str());
        double t0 = now_mono();
        Child c = run_child("report-run", [&]() {
            basekit_init();
            // The bound has to be set before the options are applied, because the fork and the
            // parent's wait both happen inside get_and_set_debugs.
            daemon_wait_for_ready(k.bound);
            std::vector<std::string> args = {"prog", "-d"};
            args.insert(args.end(), k.extra.begin(), k.extra.end());
            Args a(args);
            get_and_set_debugs(a.argc(), a.argv(), nullptr);
            // The parent has already ended inside the call above, so this runs in the daemon, or
            // with "-P" in the worker that its supervisor started.
            k.daemon();
            return 0;
        });
        double waited = now_mono() - t0;
        EXPECT_TRUE(c.exited_with(k.parent_status)) << c.status << "\n" << c.err();
        // The whole of standard error has to match, so a single extra line from the daemon or the
        // parent is a failure.
        EXPECT_TRUE(full_match(c.err(), k.parent_err)) << c.err();
        EXPECT_GE(waited, k.min_wait);
        EXPECT_LT(waited, k.max_wait);
        // These are the cases whose daemon calls mark_done: those where the parent ends well, and
        // the one whose bound of 1 s passes first. The others die before they could leave the
        // mark.
        if (k.parent_status == 0 || k.bound == 1) {
            EXPECT_TRUE(wait_for([&]() { return file_exists(done); }, 10))
                << "the daemon did not run on";
        }
    }
}

TEST(UtilsDaemon, SupervisorWhoseFirstChildDiesLateRunsOnWithoutTheParent)
{
    // A first child that dies after two seconds is restarted; the parent
    // does not wait for the supervisor but ends at once.
    std::string dir = make_scratch_dir("report-late");
    std::string pidfile = dir + "/sup.pid";
    double t0 = now_mono();
    Child c = run_child("report-late-run", [&]() {
        basekit_init();
        daemon_wait_for_ready(30);
        Args a({"prog", "-d", "-P", "-p", pidfile});
        get_and_set_debugs(a.argc(), a.argv(), nullptr);
        // Living 2.5 s puts the death past the two seconds within which a first child would end
        // its supervisor. The worker never reports, so the parent learns of the failure from its
        // death.
        sleep_seconds(2.5);
        raise(SIGKILL);
        return 0;
    });
    double waited = now_mono() - t0;
    EXPECT_TRUE(c.exited_with(1)) << c.err();
    EXPECT_TRUE(full_match(
        c.err(), std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] ERROR: " +
                     re_literal("The first child of daemon process with PID (") + "[0-9]+" +
                     re_literal(") ended before its start-up was complete.\n")))
        << c.err();
    EXPECT_GE(waited, 2.5);
    EXPECT_LT(waited, 4.5);
    // The PID file names the supervisor, not the worker. Unreadable or empty text gives 0, which
    // the assertion stops before it is used as a target for kill.
    long supervisor = atol(read_file(pidfile).c_str());
    ASSERT_GT(supervisor, 0);
    // Signal 0 delivers nothing and just tests that the process exists.
    EXPECT_EQ(0, kill((pid_t)supervisor, 0)) << "the supervisor ended";
    // The supervisor has its own session and would go on restarting workers after the test. A
    // worker that died before 5 s is followed by a long pause, so at this moment no new one is
    // running.
    kill((pid_t)supervisor, SIGKILL);
}

// ---- PID file ----------------------------------------------------------------------

TEST(UtilsPidFile, WrittenExclusivelyAndRemovedByWriterOnly)
{
    std::string dir = make_scratch_dir("pid");
    std::string pidfile = dir + "/tg.pid";
    Child c = run_child("pid-run", [&]() {
        // The umask is fixed so that the expected mode 644 does not depend on the environment of
        // the test run.
        umask(022);
        Args a({"prog", "--pid-file", pidfile, "x.conf"});
        // "--pid-file" and its value take places 1 and 2, which leaves "x.conf" at 3.
        int index = get_and_set_debugs(a.argc(), a.argv(), nullptr);
        struct stat st;
        stat(pidfile.c_str(), &st);
        printf("index=%d mode=%o text=%s", index, (unsigned)(st.st_mode & 0777),
               read_file(pidfile).c_str());
        // A process that did not write the file leaves it alone at exit.
        fflush(nullptr);
        // The stream is flushed first, as the other process would otherwise print the buffered
        // text again. It ends with exit because the inherited exit handlers must run for the check
        // to mean something; _exit would skip them.
        pid_t other = fork();
        if (other == 0)
            exit(0);
        waitpid(other, nullptr, 0);
        printf("after-other=%d\n", file_exists(pidfile) ? 1 : 0);
        return 0;
    });
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    // The PID text brings its own newline from the file, so the second part starts on a new line.
    // The number must be that of the process that was started, and the file must have outlived the
    // other one.
    EXPECT_EQ(c.out(), "index=3 mode=644 text=" + std::to_string(c.pid) + "\nafter-other=1\n");
    EXPECT_FALSE(file_exists(pidfile));
}

namespace {

// A process of this test program that lives until it is killed: a live
// process of the same program, as far as /proc tells.
pid_t start_sibling()
{
    // Without an exec the child keeps the program name of the test, which is what makes it a
    // process of the same program. It has no end of its own, so each caller must pass it to
    // end_process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

void end_process(pid_t pid)
{
    // The wait reaps the process, so no ended entry with this number stays in the process table.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

// These runs share the test's scratch files, so they fork instead of
// re-executing the test program as death tests do.
TEST(UtilsPidFile, ExistingFileStopsStart)
{
    std::string dir = make_scratch_dir("pid-exists");
    std::string pidfile = dir + "/tg.pid";
    // The sibling must stay alive through all the runs below. Once it had ended, the file would be
    // stale and be replaced instead of stopping the start.
    pid_t sibling = start_sibling();
    std::string text = std::to_string(sibling) + "\n";
    // A file naming a live process of this program, or holding no number.
    for (const std::string &content : {text, std::string("garbage\n")}) {
        // Without a daemon the panic is the process's own; with one, the
        // parent that waits writes it.
        for (bool daemon : {false, true}) {
            SCOPED_TRACE(content + (daemon ? " -d" : ""));
            // The file is written again for each run, so every combination starts from the same
            // content.
            write_file(pidfile, content);
            Child c = run_child("pid-exists-run", [&]() {
                Args a(daemon ? std::vector<std::string>{"prog", "-d", "-p", pidfile}
                              : std::vector<std::string>{"prog", "-p", pidfile});
                get_and_set_debugs(a.argc(), a.argv(), nullptr);
                return 0;
            });
            EXPECT_TRUE(c.exited_with(1));
            // EEXIST is the error of an exclusive creation that finds the file present. It is
            // expected with and without a daemon, and also for text that holds no number.
            std::string expected = re_panic("Could not open pid-file `" + pidfile + "'") +
                                   "\n.*System error " + std::to_string(EEXIST) + ": ";
            // Only the content without a process number gets the additional error, and it has to
            // come before the panic.
            if (content != text)
                expected = re_literal("ERROR: pid-file `" + pidfile +
                                      "' does not hold a process number; not replacing it.\n") +
                           ".*" + expected;
            EXPECT_TRUE(testing::internal::RE::PartialMatch(c.err(), expected)) << c.err();
            // The refused start must leave the file as it was, since it belongs to someone else.
            EXPECT_EQ(read_file(pidfile), content);
        }
    }
    end_process(sibling);

    // A panic after the file was written removes it on the way out.
    std::string fresh = dir + "/fresh.pid";
    Child d = run_child("pid-fresh-run", [&]() {
        // The PID file can be written, but "-P" makes the missing panic script fatal. The panic
        // therefore comes at a point where this process already owns the file.
        Args b({"prog", "-p", fresh, "-P", "-X", dir + "/no-such-script"});
        get_and_set_debugs(b.argc(), b.argv(), nullptr);
        return 0;
    });
    EXPECT_TRUE(d.exited_with(1));
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        d.err(), re_panic("Panic script `" + dir + "/no-such-script' is not executable for us.")))
        << d.err();
    EXPECT_FALSE(file_exists(fresh));
}

TEST(UtilsPidFile, StaleFileIsReplacedWithAWarning)
{
    std::string dir = make_scratch_dir("pid-stale");
    std::string pidfile = dir + "/tg.pid";
    // The expected name is read from /proc instead of being written out, because the kernel may
    // shorten it. The trailing newline is cut off for use in the message.
    std::string own = read_file("/proc/self/comm");
    own = own.substr(0, own.find('\n'));

    // A process that has ended and been reaped.
    fflush(nullptr);
    // Reaping frees the number, so no entry for it is left in /proc, unlike for the next process,
    // which has ended but keeps its entry.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    // One that has ended and is not reaped yet.
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    siginfo_t info;
    // WNOWAIT waits for the end but leaves the process unreaped, so it stays a zombie for all the
    // cases. The waitpid at the end of the test collects it.
    waitid(P_PID, (id_t)zombie, &info, WEXITED | WNOWAIT);
    // A live process of another program.
    pid_t other = fork();
    if (other == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Until the exec has happened the child still carries the name of the test program and would
    // count as the same program. Waiting for "sleep" avoids a start that is refused for that
    // reason.
    ASSERT_TRUE(wait_for(
        [&]() { return read_file("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }, 10));

    struct Case {
        const char *what;
        long pid; // 0: the starting process itself
        std::string reason;
    };
    const Case cases[] = {
        {"no such process", gone, "process " + std::to_string(gone) + " does not exist"},
        {"ended", zombie, "process " + std::to_string(zombie) + " has ended"},
        {"another program", other,
         "process " + std::to_string(other) + " is `sleep', not `" + own + "'"},
        {"this start-up", 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.pid != 0)
            write_file(pidfile, std::to_string(k.pid) + "\n");
        Child c = run_child("pid-stale-run", [&]() {
            // The number of the starting process is known only after the fork, so the child writes
            // it itself. This stands for a file left from earlier whose number has been given out
            // again.
            if (k.pid == 0)
                write_file(pidfile, std::to_string(getpid()) + "\n");
            Args a({"prog", "-p", pidfile});
            get_and_set_debugs(a.argc(), a.argv(), nullptr);
            printf("%s", read_file(pidfile).c_str());
            return 0;
        });
        // For the start-up's own case the reason can be built only now, when the child's number is
        // known.
        std::string reason =
            k.pid != 0 ? k.reason : "process " + std::to_string(c.pid) + " is this start-up itself";
        EXPECT_TRUE(c.exited_with(0)) << c.err();
        // The anchor makes the warning the first output, and the reason tells which of the checks
        // found the file stale.
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            c.err(), "^" + re_line("WARNING",
                                   "Replacing stale pid-file `" + pidfile + "': " + reason + ".")))
            << c.err();
        // The file was read while the child was running and must by then hold the new number.
        // After its end the replaced file is removed like a fresh one.
        EXPECT_EQ(c.out(), std::to_string(c.pid) + "\n");
        EXPECT_FALSE(file_exists(pidfile));
    }
    // The zombie and the sleeping process are collected here, after the last case that needs them.
    waitpid(zombie, nullptr, 0);
    end_process(other);
}

// ---- Panic script check -----------------------------------------------------------

TEST(UtilsPanicScript, ScriptMustBeExecutable)
{
    std::string dir = make_scratch_dir("script");
    std::string missing = dir + "/missing.sh";
    std::string plain = dir + "/plain.sh";
    // The file exists and is a regular one but has no execute bit, so it fails at the last of the
    // checks.
    write_file(plain, "#!/bin/sh\n", 0644);
    struct Case {
        std::string script;
        std::string error;
    };
    // A missing file and a directory each give an error of their own before the panic. The plain
    // file gives none, so for it the panic alone is expected.
    const Case cases[] = {
        {missing, re_literal("ERROR: Error while stat of file `" + missing + "'\n") +
                      ".*System error " + std::to_string(ENOENT) + ": .*"},
        {dir, re_literal("ERROR: File `" + dir + "' is not a regular file.\n") + ".*"},
        {plain, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        Child c = run_child("script-run", [&]() {
            // "--parachute" is part of the case because the script is checked when supervision is
            // asked for; a bad path without it does not stop the start.
            Args a({"prog", "--parachute", "--panic-script", k.script});
            get_and_set_debugs(a.argc(), a.argv(), nullptr);
            return 0;
        });
        EXPECT_TRUE(c.exited_with(1));
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            c.err(),
            k.error + re_panic("Panic script `" + k.script + "' is not executable for us.")))
            << c.err();
        // No child was started.
        EXPECT_EQ(c.err().find("Child process"), std::string::npos);
    }
}

// ---- Supervision -------------------------------------------------------------------

namespace {

// What one generation of worker does: live `lifetime` seconds, then exit
// with `code`, or die by `signal` when it is not 0. A worker with
// `exit_on_term` exits with status 7 on SIGTERM and notes each SIGHUP.
struct Life {
    double lifetime;
    int code;
    int signal;
    // Plans written with three values leave this false, so those workers keep the default reaction
    // to both signals.
    bool exit_on_term = false;
};

struct Start {
    // The time is a now_mono() reading taken in the worker, so starts of different workers can be
    // subtracted from each other.
    long pid;
    double at;
};

std::vector<Start> read_starts(const std::string &path)
{
    std::vector<Start> out;
    std::istringstream in(read_file(path));
    Start s;
    // Reading stops at the first entry that is incomplete or at the end. A file that does not
    // exist yet gives an empty list, which the first worker relies on to find itself at generation
    // 0.
    while (in >> s.pid >> s.at)
        out.push_back(s);
    return out;
}

// Of the two ways to exit, only _exit may be called in a signal handler.
void term_exit(int) { _exit(7); }

// Where a worker notes each SIGHUP it receives.
char hup_path[512];
void note_hup(int)
{
    // The handler keeps to open, write and close, which are allowed in a signal handler, and takes
    // the path from a fixed array because building a string could allocate. Appending gives one
    // line for each signal noted.
    int fd = open(hup_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        if (write(fd, "hup\n", 4) != 4) {
        }
        close(fd);
    }
}

// Starts a supervisor (a child of the test) with `extra` options; each
// worker it starts records its start and lives by the plan.
Child start_supervisor(const std::string &dir, std::vector<std::string> extra,
                       std::vector<Life> plan)
{
    // The directory, options and plan are captured by value, so the body has its own copies in the
    // supervisor and in each worker forked from it.
    return start_child(dir, [dir, extra, plan]() {
        basekit_init();
        std::vector<std::string> args = {"tgsuper", "-P"};
        args.insert(args.end(), extra.begin(), extra.end());
        Args a(args);
        // The supervisor stays inside this call for its whole life. What follows is executed by
        // each worker it starts, once per generation.
        get_and_set_debugs(a.argc(), a.argv(), nullptr);

        // The worker.
        std::string starts = dir + "/starts";
        // A worker starts as a copy of the supervisor's memory, where no count would survive, so
        // the generation comes from the file. It has to be read before this start is added: the
        // third worker finds two entries and takes plan[2].
        size_t generation = read_starts(starts).size();
        char line[64];
        int n = snprintf(line, sizeof(line), "%ld %.3f\n", (long)getpid(), now_mono());
        int fd = open(starts.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // A start that cannot be recorded ends the worker with 99, a status that no plan in these
        // tests uses.
        if (write(fd, line, n) != n)
            _exit(99);
        close(fd);
        // When there are more restarts than plan entries, the last entry is used again.
        const Life &life = plan[generation < plan.size() ? generation : plan.size() - 1];
        if (life.exit_on_term) {
            // The path has to be in place before the handler is installed, since a SIGHUP could
            // arrive right after.
            snprintf(hup_path, sizeof(hup_path), "%s/hups", dir.c_str());
            signal(SIGHUP, note_hup);
            signal(SIGTERM, term_exit);
        }
        // A SIGHUP during the sleep is noted and the sleep goes on for the rest of the time. With
        // a signal in the plan the worker kills itself, otherwise its code becomes the exit
        // status.
        sleep_seconds(life.lifetime);
        if (life.signal != 0)
            kill(getpid(), life.signal);
        return life.code;
    });
}

} // namespace

TEST(UtilsSupervision, ChildExitingZeroEndsSupervisorWithZero)
{
    std::string dir = make_scratch_dir("sup-zero");
    std::string pidfile = dir + "/sup.pid";
    Child c = start_supervisor(dir, {"-p", pidfile}, {{0.3, 0, 0}});
    ASSERT_TRUE(wait_child(c, 10));
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    std::vector<Start> starts = read_starts(dir + "/starts");
    ASSERT_EQ(starts.size(), 1u);
    // The recorded number differs from that of the process the test started, which shows that the
    // body ran in a child and not in the supervisor.
    EXPECT_NE(starts[0].pid, static_cast<long>(c.pid));
    std::string err = c.err();
    EXPECT_NE(
        err.find("INFO: Child process with PID (" + std::to_string(starts[0].pid) + ") started.\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("INFO: Child process exited gracefully, exit...\n"), std::string::npos);
    // The supervisor wrote the PID file and removed it when it ended.
    EXPECT_FALSE(file_exists(pidfile));
}

TEST(UtilsSupervision, FirstChildDyingWithinTwoSecondsEndsSupervisor)
{
    struct Case {
        Life life;
        int status;
        std::string caught;
    };
    // Both lives end after 1 s, inside the two seconds that count as start-up. The supervisor
    // passes on the worker's own exit code, here 3, and ends with 1 when the worker was killed by
    // a signal.
    const Case cases[] = {
        {{1.0, 3, 0}, 3, "which died with return code 3"},
        {{1.0, 0, SIGKILL}, 1, "which died due to signal 9"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.caught);
        std::string dir = make_scratch_dir("sup-first");
        Child c = start_supervisor(dir, {}, {k.life});
        ASSERT_TRUE(wait_child(c, 10));
        EXPECT_TRUE(c.exited_with(k.status)) << c.err();
        std::vector<Start> starts = read_starts(dir + "/starts");
        ASSERT_EQ(starts.size(), 1u);
        std::string err = c.err();
        EXPECT_NE(err.find("ERROR: Caught child PID (" + std::to_string(starts[0].pid) + ") " +
                           k.caught + "\n"),
                  std::string::npos)
            << err;
        // The positions are compared to check the order of the three messages. A missing text
        // gives npos, the largest value, so the two outer ones are tested for it directly and the
        // middle one is caught by the comparison with the last.
        size_t crashed = err.find("INFO: Child process crashed while starting. Exiting...\n");
        size_t going = err.find("INFO: Going into basekit_shutdown...\n");
        size_t done = err.find("INFO: basekit_shutdown done... Bye bye...\n");
        EXPECT_NE(crashed, std::string::npos) << err;
        EXPECT_LT(crashed, going);
        EXPECT_LT(going, done);
        EXPECT_NE(done, std::string::npos);
    }
}

TEST(UtilsSupervision, RestartsAfterFiveSecondsAndRunsPanicScriptOnce)
{
    std::string dir = make_scratch_dir("sup-restart");
    std::string script = dir + "/panic.sh";
    std::string script_log = dir + "/panic.log";
    // The script records its argument count and the first argument. "1:tgsuper 1" therefore means
    // that the name and the number arrive together as one argument.
    write_file(script, "#!/bin/sh\necho \"$#:$1\" >> " + script_log + "\n", 0755);
    // Two deaths that each come more than 5 seconds after the start, so
    // each restart follows after the plain 5-second pause.
    Child c = start_supervisor(dir, {"-X", script}, {{5.5, 3, 0}, {5.5, 0, SIGKILL}, {0.2, 0, 0}});
    // The plan takes about 21 s: lives of 5.5, 5.5 and 0.2 s with two pauses of 5 s. The limit
    // leaves room for a slow machine.
    ASSERT_TRUE(wait_child(c, 40));
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    std::vector<Start> starts = read_starts(dir + "/starts");
    ASSERT_EQ(starts.size(), 3u) << c.err();
    std::string err = c.err();
    for (size_t i = 1; i < starts.size(); ++i) {
        // The death is taken as the start plus the planned 5.5 s. For starts at 100.0 and 110.6
        // the pause is 110.6 - 105.5 = 5.1 s, inside the limits of 4.9 and 8.0.
        double pause = starts[i].at - (starts[i - 1].at + 5.5);
        EXPECT_GT(pause, 4.9) << "restart " << i << "\n" << err;
        EXPECT_LT(pause, 8.0) << "restart " << i << "\n" << err;
    }
    EXPECT_NE(err.find("ERROR: Caught child PID (" + std::to_string(starts[0].pid) +
                       ") which died with return code 3\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ERROR: Caught child PID (" + std::to_string(starts[1].pid) +
                       ") which died due to signal 9\n"),
              std::string::npos)
        << err;
    // This message would mean that a death was taken for one before 5 s, which would also lengthen
    // the pause by 30 s.
    EXPECT_EQ(err.find("died too fast"), std::string::npos) << err;

    // The script ran after the first death only: not again within 300 s.
    EXPECT_EQ(count_of(err, "DEBUG: Executing panic script: "), 1u) << err;
    EXPECT_NE(err.find("DEBUG: Executing panic script: " + script + " tgsuper 1\n"),
              std::string::npos)
        << err;
    // The script's output is polled for, as nothing here waits for the script itself to finish.
    EXPECT_TRUE(wait_for([&]() { return !read_file(script_log).empty(); }, 5));
    EXPECT_EQ(read_file(script_log), "1:tgsuper 1\n");
}

TEST(UtilsSupervision, ChildDyingTooFastIsRestartedOnlyAfterLongPause)
{
    std::string dir = make_scratch_dir("sup-fast");
    std::string pidfile = dir + "/sup.pid";
    // The first child lives long enough not to count as a start-up crash,
    // but dies before 5 seconds: 5 + 30 seconds pass before the next.
    Child c = start_supervisor(dir, {"--pid-file", pidfile}, {{2.5, 0, SIGKILL}, {0.2, 0, 0}});
    // The clock starts just after the supervisor does. The message comes after the worker's 2.5 s
    // and the first 5 s pause, at about 7.5 s, which the limits of 7 and 12 allow for.
    double t0 = now_mono();
    ASSERT_TRUE(wait_for([&]() { return c.err().find("died too fast") != std::string::npos; }, 15))
        << c.err();
    double noticed = now_mono() - t0;
    EXPECT_GT(noticed, 7.0);
    EXPECT_LT(noticed, 12.0);
    EXPECT_NE(c.err().find("ERROR: Child process died too fast, disabling for 30 sec.\n"),
              std::string::npos);
    // One more second without a second start shows that the long pause has really begun.
    sleep_seconds(1);
    EXPECT_EQ(read_starts(dir + "/starts").size(), 1u);

    // Without a child, SIGTERM ends the supervisor at once with status 0.
    double term = now_mono();
    // The worker is dead and its successor not yet started, so the supervisor has no child and
    // logs -1 as the target. The limit of 3 s shows that the signal cuts the 30 s pause short.
    kill(c.pid, SIGTERM);
    ASSERT_TRUE(wait_child(c, 5));
    EXPECT_LT(now_mono() - term, 3.0);
    EXPECT_TRUE(c.exited_with(0)) << c.err();
    EXPECT_NE(c.err().find("INFO: Signal 15 received, forward to child pid (-1)\n"),
              std::string::npos)
        << c.err();
    EXPECT_EQ(read_starts(dir + "/starts").size(), 1u);
    EXPECT_FALSE(file_exists(pidfile));
}

TEST(UtilsSupervision, SignalsAreForwardedAndTermEndsAfterChild)
{
    std::string dir = make_scratch_dir("sup-term");
    // The worker would live for 20 s, so an end within the 5 s allowed below can come only from
    // the signal.
    Child c = start_supervisor(dir, {}, {{20, 0, 0, true}});
    ASSERT_TRUE(wait_for([&]() { return read_starts(dir + "/starts").size() == 1; }, 5));
    long worker = read_starts(dir + "/starts")[0].pid;
    // Give the worker time to install its handlers after recording its start.
    sleep_seconds(0.3);

    // SIGHUP is only passed on.
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&]() { return read_file(dir + "/hups") == "hup\n"; }, 5));
    ASSERT_TRUE(wait_for(
        [&]() {
            return c.err().find("INFO: Signal 1 received, forward to child pid (" +
                                std::to_string(worker) + ")\n") != std::string::npos;
        },
        5))
        << c.err();

    kill(c.pid, SIGTERM);
    ASSERT_TRUE(wait_child(c, 5));
    // The supervisor ends with the worker's status instead of restarting it.
    EXPECT_TRUE(c.exited_with(7)) << c.err();
    // A single recorded start shows that the exit with 7, which would otherwise lead to a restart,
    // was treated as the end of a shutdown.
    EXPECT_EQ(read_starts(dir + "/starts").size(), 1u);
    std::string err = c.err();
    EXPECT_NE(err.find("INFO: Signal 15 received, forward to child pid (" + std::to_string(worker) +
                       ")\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ERROR: Caught child PID (" + std::to_string(worker) +
                       ") which died with return code 7\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("INFO: Child process crashed while shutdown. Exiting due to signal...\n"),
              std::string::npos)
        << err;
}

// ---- Version report ----------------------------------------------------------------

TEST(UtilsVersion, SevenLines)
{
    BasekitScope scope;
    Octstr *report = version_report_string("testbox");
    // The copy uses the stored length, so a zero byte inside the report would be kept and noticed.
    // The report belongs to the caller and is destroyed right after.
    std::string text(octstr_get_cstr(report), octstr_len(report));
    octstr_destroy(report);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 7u) << text;

    struct utsname u;
    // The expected system line is built from uname on the same machine, so the test holds on each
    // host it runs on.
    ASSERT_EQ(uname(&u), 0);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        lines[0], testing::internal::RE("Zaverin testbox version `[0-9]+\\.[0-9]+\\.[0-9]+'\\.")))
        << lines[0];
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        lines[1], testing::internal::RE("Build `[^']+', compiler `[^']+'\\.")))
        << lines[1];
    EXPECT_EQ(lines[2], std::string("System ") + u.sysname + ", release " + u.release +
                            ", version " + u.version + ", machine " + u.machine + ".");
    EXPECT_EQ(lines[3], std::string("Hostname ") + octstr_get_cstr(get_official_name()) + ", IP " +
                            octstr_get_cstr(get_official_ip()) + ".");
#ifdef LIBXML_DOTTED_VERSION
    // The version comes from the header this test is compiled with. Without that header the line
    // is covered by the count of seven alone, and the same holds for the SQLite line.
    EXPECT_EQ(lines[4], std::string("Libxml version ") + LIBXML_DOTTED_VERSION + ".");
#endif
#ifdef SQLITE_VERSION
    EXPECT_EQ(lines[5], std::string("Using SQLite ") + SQLITE_VERSION + ".");
#endif
    EXPECT_EQ(lines[6], "Using native malloc.");

    testing::internal::CaptureStderr();
    report_versions("testbox");
    std::string log = testing::internal::GetCapturedStderr();
    // The report is logged as one message with its newlines kept: the DEBUG prefix stands before
    // the first line, and the last line follows directly after a newline.
    EXPECT_NE(log.find("DEBUG: Zaverin testbox version `"), std::string::npos) << log;
    EXPECT_NE(log.find("\nUsing native malloc.\n"), std::string::npos) << log;
}

// ---- Address patterns --------------------------------------------------------------

namespace {

// Null for a null pointer, else a new Octstr; the test destroys it.
Octstr *os(const char *text) { return text ? octstr_create(text) : nullptr; }

} // namespace

TEST(UtilsAddress, PatternListMatching)
{
    BasekitScope scope;
    struct Case {
        const char *patterns;
        const char *ip;
        int match;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.1", "127.0.0.2", 0},
        {"*.*.*.*", "10.20.30.40", 1},
        {"192.168.*.*", "192.168.3.4", 1},
        {"192.168.*.*", "192.169.3.4", 0},
        {"172.16.*.1", "172.16.200.1", 1},
        {"172.16.*.1", "172.16.200.10", 0},
        {"10.0.0.1;192.168.*.*", "192.168.0.9", 1},
        {"10.0.0.1;192.168.*.*", "10.0.0.1", 1},
        {"10.0.0.1;192.168.*.*", "10.0.0.2", 0},
        {" 10.0.0.1 ; 172.16.*.1 ", "172.16.9.1", 1},
        {"1.2.3.4;", "1.2.3.4", 1},
        {";;", "1.2.3.4", 0},
        {"", "1.2.3.4", 0},
        {nullptr, "1.2.3.4", 0},
        {"1.2.3.4", nullptr, 0},
        // Components are compared whole: no prefixes, no partial wildcards.
        {"1.2.3.4", "1.2.3.45", 0},
        {"1.2.3.45", "1.2.3.4", 0},
        {"1.2.3", "1.2.3.4", 0},
        {"1.2.3.4.5", "1.2.3.4", 0},
        {"1*.2.3.4", "12.2.3.4", 0},
        {"*", "1.2.3.4", 0},
        {"1.2.*.*", "1.2.3", 0},
    };
    for (const Case &c : cases) {
        // A std::string must not be built from a null pointer, so null arguments are shown as
        // "(null)" in the trace.
        SCOPED_TRACE(std::string(c.patterns ? c.patterns : "(null)") + " ~ " +
                     (c.ip ? c.ip : "(null)"));
        Octstr *p = os(c.patterns), *ip = os(c.ip);
        EXPECT_EQ(pattern_list_matches_ip(p, ip), c.match);
        octstr_destroy(p);
        octstr_destroy(ip);
    }
}

TEST(UtilsAddress, AllowDeny)
{
    BasekitScope scope;
    struct Case {
        const char *allow;
        const char *deny;
        const char *ip;
        int allowed;
    };
    const Case cases[] = {
        {nullptr, nullptr, "1.2.3.4", 1},        {nullptr, "", "1.2.3.4", 1},
        {"10.*.*.*", nullptr, "11.0.0.1", 1},    {nullptr, "*.*.*.*", "1.2.3.4", 0},
        {"10.*.*.*", "*.*.*.*", "10.1.1.1", 1},  {"10.*.*.*", "*.*.*.*", "11.1.1.1", 0},
        {nullptr, "10.*.*.*", "11.1.1.1", 1},    {nullptr, "10.*.*.*", "10.1.1.1", 0},
        {"10.0.0.1", "10.*.*.*", "10.0.0.1", 1}, {"10.0.0.1", "10.*.*.*", "10.0.0.2", 0},
        {nullptr, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "(null)") + " / " +
                     (c.deny ? c.deny : "(null)") + " / " + (c.ip ? c.ip : "(null)"));
        Octstr *a = os(c.allow), *d = os(c.deny), *ip = os(c.ip);
        EXPECT_EQ(is_allowed_ip(a, d, ip), c.allowed);
        octstr_destroy(a);
        octstr_destroy(d);
        octstr_destroy(ip);
    }

    // A service open only to its allow list, by default the local host.
    struct Denied {
        const char *allow;
        const char *ip;
        int denied;
    };
    const Denied denied[] = {
        {nullptr, "127.0.0.1", 0},
        {nullptr, "10.0.0.1", 1},
        {"10.*.*.*;127.0.0.1", "10.2.2.2", 0},
        {"10.*.*.*", "127.0.0.1", 1},
        {"10.*.*.*", "::1", 1},
        {nullptr, nullptr, 1},
    };
    for (const Denied &c : denied) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "(null)") + " / " + (c.ip ? c.ip : "(null)"));
        Octstr *a = os(c.allow), *ip = os(c.ip);
        EXPECT_EQ(connect_denied(a, ip), c.denied);
        octstr_destroy(a);
        octstr_destroy(ip);
    }
}
