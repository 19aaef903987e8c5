// Command-line options, the start directory relative paths are taken
// against, process supervision, the version report and the
// address-pattern tests.
#include "basekit/utils.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/socket.h"

// Build facts, normally given by the build system.
#ifndef BASEKIT_VERSION
#define BASEKIT_VERSION "unknown"
#endif
#ifndef BASEKIT_COMPILER
#define BASEKIT_COMPILER "unknown"
#endif
#ifndef BASEKIT_LIBXML_VERSION
#define BASEKIT_LIBXML_VERSION "unknown"
#endif
#ifndef BASEKIT_SQLITE_VERSION
#define BASEKIT_SQLITE_VERSION "unknown"
#endif
#ifndef BASEKIT_BUILD_DATE
#define BASEKIT_BUILD_DATE __DATE__ " " __TIME__
#endif

namespace {

// ---- Start-up report to the daemonising parent ------------------------------

// With "-d" the parent that forks the daemon waits on a pipe for the
// daemon's report. Each record is one kind byte, a text and a NUL: a line
// to show on the parent's standard error (REPORT_LINE), a panic line, after
// which the parent ends with status 1 (REPORT_PANIC), or start-up complete,
// after which it ends with status 0 (REPORT_READY). The parent also ends
// with status 1 when the pipe closes without a report (every holder of the
// daemon's end has ended) and when the bound passes.
constexpr char REPORT_READY = 'R';
constexpr char REPORT_PANIC = 'P';
constexpr char REPORT_LINE = 'L';

// The daemon's end of the pipe, -1 when there is no waiting parent (any
// more). Only the process that reports holds it: a supervisor closes its
// copy once the first child, which reports, has started.
std::atomic<int> report_fd{-1};
// Set by daemon_wait_for_ready: the program reports itself; otherwise the
// report is sent at the end of get_and_set_debugs.
bool report_by_program = false;
int report_wait_seconds = 30;
// The waiting parent, for the stale-PID-file check (-1 without one).
pid_t launcher_pid = -1;

// Writes one record. A parent that gave up has closed its end: the write
// then fails with EPIPE, and the SIGPIPE it raises is taken here instead of
// ending the daemon.
void report_send(int fd, char kind, const char *text)
{
    char record[PIPE_BUF];
    size_t len = strlen(text);
    if (len > sizeof(record) - 2)
        len = sizeof(record) - 2;
    record[0] = kind;
    memcpy(record + 1, text, len);
    record[len + 1] = '\0';

    int saved_errno = errno;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r;
    do
        r = write(fd, record, len + 2);
    while (r == -1 && errno == EINTR);
    if (r == -1 && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;
}

// The log's copy hook while the parent waits: warnings, errors and panics
// of the start-up reach the parent's standard error.
void report_copy(int level, const char *text)
{
    int fd = report_fd.load();
    if (fd >= 0)
        report_send(fd, level == GW_PANIC ? REPORT_PANIC : REPORT_LINE, text);
}

// Drops this process's end of the pipe without a report (a supervisor
// whose first child reports). Single-threaded callers only.
void report_drop(void)
{
    int fd = report_fd.exchange(-1);
    if (fd < 0)
        return;
    log_set_copy_hook(nullptr, GW_PANIC);
    close(fd);
}

// The daemonising parent: waits for the report of the daemon `pid` on
// `fd` and ends with its outcome. `parachute`: the daemon is a supervisor,
// which keeps running when its first child ends.
[[noreturn]] void wait_for_daemon(pid_t pid, int fd, bool parachute);

// ---- Start directory --------------------------------------------------------

// The directory relative paths are taken against; recorded once, on the
// main thread before other threads exist, and read-only afterwards. A
// fixed buffer: the record lives as long as the process and needs no
// release at shutdown. Empty when the directory could not be read.
char start_dir[PATH_MAX];
bool start_dir_recorded = false;

// Reads the current directory into `buf`; false (and `buf` empty) when it
// cannot be read or is not absolute.
bool current_directory(char *buf, size_t size)
{
    if (getcwd(buf, size) == nullptr || buf[0] != '/') {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// ---- PID file ----------------------------------------------------------

// Name of the PID file and the process that wrote it; only that process
// removes the file at exit.
char *pid_file = nullptr;
pid_t pid_file_owner = -1;

void remove_pid_file(void)
{
    if (pid_file == nullptr || getpid() != pid_file_owner)
        return;
    if (unlink(pid_file) == -1) {
        int err = errno;
        if (basekit_initialized()) {
            log_error(err, "Could not unlink pid-file `%s'", pid_file);
        } else {
            basekit_init();
            log_set_syslog("zaverin", 0);
            log_error(err, "Could not unlink pid-file `%s'", pid_file);
            basekit_shutdown();
        }
    }
    gw_free(pid_file);
    pid_file = nullptr;
}

// Reads at most `size` - 1 bytes of a small file into `buf` (NUL-ended,
// one trailing newline removed). Returns false when it cannot be read.
bool read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    ssize_t n;
    do
        n = read(fd, buf, size - 1);
    while (n == -1 && errno == EINTR);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    return true;
}

// Why process `pid`, named by an existing PID file, cannot be the process
// that holds it, written into `why`; false when it may be: a live process
// of the same program, or one that /proc tells nothing about.
bool pid_is_stale(long pid, char *why, size_t size)
{
    if (pid == (long)getpid() || pid == (long)launcher_pid) {
        snprintf(why, size, "process %ld is this start-up itself", pid);
        return true;
    }
    if (kill((pid_t)pid, 0) == -1 && errno == ESRCH) {
        snprintf(why, size, "process %ld does not exist", pid);
        return true;
    }
    char path[64], stat_line[512], comm[64], own[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    if (read_small_file(path, stat_line, sizeof(stat_line))) {
        // "pid (comm) state ...": the state follows the last parenthesis.
        const char *close_paren = strrchr(stat_line, ')');
        if (close_paren != nullptr && close_paren[1] == ' ' &&
            (close_paren[2] == 'Z' || close_paren[2] == 'X')) {
            snprintf(why, size, "process %ld has ended", pid);
            return true;
        }
    }
    snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
    if (!read_small_file(path, comm, sizeof(comm)) ||
        !read_small_file("/proc/self/comm", own, sizeof(own)))
        return false;
    if (strcmp(comm, own) == 0)
        return false;
    snprintf(why, size, "process %ld is `%s', not `%s'", pid, comm, own);
    return true;
}

// Removes the existing PID file `name` when the process it names cannot be
// holding it, with a warning saying why. Returns true when it is gone.
bool remove_stale_pid_file(const char *name)
{
    char text[64];
    if (!read_small_file(name, text, sizeof(text)))
        return false;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n'))
        ++end;
    if (errno != 0 || end == text || end == nullptr || *end != '\0' || pid <= 0) {
        log_error(0, "pid-file `%s' does not hold a process number; not replacing it.", name);
        return false;
    }
    char why[256];
    if (!pid_is_stale(pid, why, sizeof(why)))
        return false;
    log_warning(0, "Replacing stale pid-file `%s': %s.", name, why);
    if (unlink(name) == -1 && errno != ENOENT) {
        log_error(errno, "Could not unlink pid-file `%s'", name);
        return false;
    }
    return true;
}

void write_pid_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0644);
    if (fd == -1 && errno == EEXIST) {
        // A start that finds a fresh file here lost the race to another
        // start and stops as it would have without a stale file.
        if (remove_stale_pid_file(name))
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0644);
        else
            errno = EEXIST;
    }
    if (fd == -1)
        log_panic(errno, "Could not open pid-file `%s'", name);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        log_panic(errno, "Could not open file-stream `%s'", name);
    fprintf(f, "%ld\n", (long)getpid());
    fclose(f);

    pid_file = gw_strdup(name);
    pid_file_owner = getpid();
    atexit(remove_pid_file);
}

// ---- User change and daemonising ----------------------------------------

void change_user(const char *user)
{
    struct passwd *pass = getpwnam(user);
    if (pass == nullptr) {
        log_error(0, "Could not find a user `%s' in system.", user);
        log_panic(0, "Could not change to user `%s'.", user);
    }
    if (setgid(pass->pw_gid) == -1) {
        log_error(errno, "Could not change group id from %ld to %ld.", (long)getgid(),
                  (long)pass->pw_gid);
        log_panic(0, "Could not change to user `%s'.", user);
    }
    if (initgroups(pass->pw_name, pass->pw_gid) == -1)
        log_error(errno, "Could not set supplementary group ID's.");
    if (setuid(pass->pw_uid) == -1) {
        log_error(errno, "Could not change user id from %ld to %ld.", (long)getuid(),
                  (long)pass->pw_uid);
        log_panic(0, "Could not change to user `%s'.", user);
    }
}

// Detaches the process. The parent left behind waits for the daemon's
// start-up report (see wait_for_daemon); `parachute` tells it that the
// daemon will be a supervisor.
void become_daemon(bool parachute)
{
    if (getppid() != 1) {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == -1)
            log_panic(errno, "Could not create the start-up report pipe.");
        // Buffered output must not be written twice, once by each process.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == -1)
            log_panic(errno, "Could not fork to become a daemon.");
        if (pid > 0) {
            close(fds[1]);
            wait_for_daemon(pid, fds[0], parachute);
        }
        close(fds[0]);
        // Above the standard descriptors, which are replaced below.
        int w = fds[1] > STDERR_FILENO ? fds[1] : fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (w != fds[1])
            close(fds[1]);
        report_fd.store(w);
        launcher_pid = getppid();
        setsid();
    }

    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    int fd = open("/dev/null", O_RDWR);
    if (fd == -1)
        log_panic(errno, "Could not open `/dev/null'");
    if (dup(fd) == -1 || dup(fd) == -1)
        log_panic(errno, "Could not open `/dev/null'");
    if (chdir("/") == -1)
        log_error(errno, "Could not change the working directory to `/'.");
}

// The records of the report pipe, as wait_for_daemon reads them.
struct ReportReader {
    char buf[2 * PIPE_BUF];
    size_t have = 0;
};

// Shows or acts on every whole record in `r`; returns when none is left.
void act_on_records(ReportReader &r)
{
    for (;;) {
        char *end = static_cast<char *>(memchr(r.buf, '\0', r.have));
        if (end == nullptr) {
            // Records are shorter than PIPE_BUF; a full buffer without an
            // end cannot come from the daemon and is dropped.
            if (r.have == sizeof(r.buf))
                r.have = 0;
            return;
        }
        char kind = r.buf[0];
        if (kind == REPORT_READY)
            _exit(0);
        if (kind == REPORT_LINE || kind == REPORT_PANIC) {
            fputs(r.buf + 1, stderr);
            fflush(stderr);
        }
        if (kind == REPORT_PANIC)
            _exit(1);
        size_t used = (size_t)(end - r.buf) + 1;
        memmove(r.buf, end + 1, r.have - used);
        r.have -= used;
    }
}

void wait_for_daemon(pid_t pid, int fd, bool parachute)
{
    ReportReader r;
    double deadline = gw_monotonic_seconds() + report_wait_seconds;
    for (;;) {
        double left = deadline - gw_monotonic_seconds();
        if (left <= 0) {
            log_error(0,
                      "Daemon process with PID (%ld) did not complete its start-up within %d "
                      "seconds; it keeps running.",
                      (long)pid, report_wait_seconds);
            _exit(1);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)(left * 1000) + 1);
        if (ready <= 0)
            continue;
        ssize_t n = read(fd, r.buf + r.have, sizeof(r.buf) - r.have);
        if (n == -1 && errno == EINTR)
            continue;
        if (n > 0) {
            r.have += (size_t)n;
            act_on_records(r);
            continue;
        }
        break;
    }

    // Every holder of the daemon's end is gone without a report. A plain
    // daemon has ended; a supervisor may still run (it restarts a first
    // child that lived long enough), so it is not waited for.
    int status = 0;
    pid_t got = 0;
    if (parachute) {
        for (int i = 0; i < 50 && got == 0; ++i) {
            got = waitpid(pid, &status, WNOHANG);
            if (got == 0)
                usleep(10000);
        }
    } else {
        do
            got = waitpid(pid, &status, 0);
        while (got == -1 && errno == EINTR);
    }
    if (got == pid && WIFEXITED(status))
        log_error(0,
                  "Daemon process with PID (%ld) exited with status %d before its start-up "
                  "was complete.",
                  (long)pid, WEXITSTATUS(status));
    else if (got == pid && WIFSIGNALED(status))
        log_error(0,
                  "Daemon process with PID (%ld) died due to signal %d before its start-up "
                  "was complete.",
                  (long)pid, WTERMSIG(status));
    else
        log_error(0,
                  "The first child of daemon process with PID (%ld) ended before its "
                  "start-up was complete.",
                  (long)pid);
    _exit(1);
}

// ---- Signals -------------------------------------------------------------

// Ends the process as the system would have ended it on this signal.
void reraise_signal(int sig, siginfo_t *, void *)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
    raise(sig);
}

void install_segv_handler(void)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = reraise_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &act, nullptr);
}

// The signals the supervisor passes on to its child; SIGPIPE, kept last,
// is ignored instead.
constexpr int forwarded_signals[] = {SIGTERM, SIGQUIT, SIGINT,  SIGABRT,
                                     SIGHUP,  SIGALRM, SIGUSR1, SIGUSR2};
constexpr int num_forwarded = sizeof(forwarded_signals) / sizeof(forwarded_signals[0]);

// Supervisor state. The signal handler reads child_pid and writes only the
// flags below; the main loop logs what they record.
volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t shutdown_requested = 0;
volatile sig_atomic_t exit_requested = 0;
volatile sig_atomic_t signal_seen[num_forwarded];
volatile sig_atomic_t signal_child[num_forwarded];

// The actions replaced by the supervisor, restored in each child.
struct sigaction old_actions[num_forwarded + 1];
int old_actions_installed = 0;

void forward_signal_to_child(int sig)
{
    int saved_errno = errno;
    pid_t child = child_pid;
    for (int i = 0; i < num_forwarded; ++i) {
        if (forwarded_signals[i] == sig) {
            signal_child[i] = child;
            signal_seen[i] = 1;
        }
    }
    if (child > 0 && child != getpid())
        kill(child, sig);
    if (sig == SIGINT || sig == SIGABRT || sig == SIGTERM) {
        if (child > 0)
            shutdown_requested = 1;
        else
            exit_requested = 1;
    }
    errno = saved_errno;
}

// Logs the signals recorded by the handler since the last call and ends
// the supervisor when a terminating signal came while it had no child.
void service_signals(void)
{
    for (int i = 0; i < num_forwarded; ++i) {
        if (signal_seen[i]) {
            signal_seen[i] = 0;
            log_info(0, "Signal %d received, forward to child pid (%ld)", forwarded_signals[i],
                     (long)signal_child[i]);
        }
    }
    if (exit_requested)
        exit(0);
}

void block_forwarded(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : forwarded_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

void install_parachute_handlers(void)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = forward_signal_to_child;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    for (int i = 0; i < num_forwarded; ++i)
        sigaction(forwarded_signals[i], &act, &old_actions[i]);

    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_actions[num_forwarded]);
    old_actions_installed = 1;

    sigaction(SIGTTOU, &ign, nullptr);
    sigaction(SIGTTIN, &ign, nullptr);
    sigaction(SIGTSTP, &ign, nullptr);
    install_segv_handler();
}

void restore_old_actions(void)
{
    if (!old_actions_installed)
        return;
    for (int i = 0; i < num_forwarded; ++i)
        sigaction(forwarded_signals[i], &old_actions[i], nullptr);
    sigaction(SIGPIPE, &old_actions[num_forwarded], nullptr);
    old_actions_installed = 0;
}

// Sleeps `seconds`, logging signals that come meanwhile; a terminating
// signal without a child ends the process from here.
void supervisor_sleep(long seconds)
{
    struct timespec left = {seconds, 0};
    service_signals();
    while (nanosleep(&left, &left) == -1 && errno == EINTR)
        service_signals();
    service_signals();
}

// ---- Supervision -----------------------------------------------------------

const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool panic_script_ok(const char *script)
{
    struct stat st;
    if (stat(script, &st) == -1) {
        log_error(errno, "Error while stat of file `%s'", script);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        log_error(0, "File `%s' is not a regular file.", script);
        return false;
    }
    return (st.st_mode & S_IXOTH) || ((st.st_mode & S_IXGRP) && getegid() == st.st_gid) ||
           ((st.st_mode & S_IXUSR) && geteuid() == st.st_uid);
}

// Starts the panic script with "<program> <restarts>" as its one argument;
// the supervisor does not wait for it. Returns its process number or -1.
pid_t run_panic_script(const char *script, const char *program, long restarts)
{
    char arg[4096];
    snprintf(arg, sizeof(arg), "%s %ld", program, restarts);
    pid_t pid = fork();
    if (pid == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        execl(script, script, arg, static_cast<char *>(nullptr));
        _exit(1);
    }
    if (pid == -1)
        log_error(errno, "Could not start panic script `%s'.", script);
    return pid;
}

// Waits for the child to end, leaving it unreaped so that its number is
// not reused while the signal handler may still send to it; then reaps it
// with the forwarded signals blocked and clears child_pid. Returns the
// child's wait status.
int wait_for_child(pid_t pid)
{
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == -1) {
            if (errno != EINTR)
                log_error(errno, "Error while waiting of child process.");
            service_signals();
            continue;
        }
        sigset_t old;
        block_forwarded(&old);
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            child_pid = -1;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        service_signals();
        if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status)))
            return status;
        if (r == -1)
            log_error(errno, "Error while waiting of child process.");
    }
}

[[noreturn]] void supervisor_exit(int status)
{
    log_info(0, "Going into basekit_shutdown...");
    if (basekit_initialized())
        basekit_shutdown();
    log_info(0, "basekit_shutdown done... Bye bye...");
    exit(status);
}

// Turns the process into the supervisor. Returns only in each new child.
void parachute_start(const char *myname, const char *panic_script, int daemonized,
                     int console_level)
{
    if (daemonized)
        log_set_syslog(last_component(myname), console_level == -1 ? 0 : console_level);
    if (panic_script != nullptr && !panic_script_ok(panic_script))
        log_panic(0, "Panic script `%s' is not executable for us.", panic_script);

    install_parachute_handlers();

    double last_start = 0;
    double last_panic = -1;
    long respawn_count = 0;
    int children = 0;
    int child_died = 0;
    pid_t script_pid = -1;

    for (;;) {
        service_signals();

        // Forwarded signals stay blocked until child_pid names the new
        // child, so that none reaches the supervisor without being passed on.
        sigset_t old;
        block_forwarded(&old);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            restore_old_actions();
            sigprocmask(SIG_SETMASK, &old, nullptr);
            if (daemonized)
                log_close_all();
            return;
        }
        if (pid > 0)
            child_pid = pid;
        int fork_errno = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // The first child reports the start-up to a waiting parent.
        if (pid > 0)
            report_drop();

        if (pid == -1) {
            log_error(fork_errno, "Could not start child process! Will retry in 5 sec.");
            supervisor_sleep(5);
            if (!child_died)
                continue;
        } else {
            ++children;
            last_start = gw_monotonic_seconds();
            log_info(0, "Child process with PID (%ld) started.", (long)pid);

            int status = wait_for_child(pid);
            child_died = 1;
            int code = 0;
            if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
                if (code == 0) {
                    log_info(0, "Child process exited gracefully, exit...");
                    if (basekit_initialized())
                        basekit_shutdown();
                    exit(0);
                }
                log_error(0, "Caught child PID (%ld) which died with return code %d", (long)pid,
                          code);
            } else {
                log_error(0, "Caught child PID (%ld) which died due to signal %d", (long)pid,
                          WTERMSIG(status));
            }

            if (shutdown_requested) {
                log_info(0, "Child process crashed while shutdown. Exiting due to signal...");
                supervisor_exit(WIFEXITED(status) ? code : 0);
            }
            if (children == 1 && gw_monotonic_seconds() - last_start < 2) {
                log_info(0, "Child process crashed while starting. Exiting...");
                supervisor_exit(WIFEXITED(status) ? code : 1);
            }

            ++respawn_count;
            if (panic_script != nullptr &&
                (last_panic < 0 || gw_monotonic_seconds() - last_panic > 300)) {
                // A script started earlier has had 300 seconds; collect it.
                if (script_pid > 0)
                    waitpid(script_pid, nullptr, WNOHANG);
                last_panic = gw_monotonic_seconds();
                log_debug("zaverin", 0, "Executing panic script: %s %s %ld", panic_script, myname,
                          respawn_count);
                script_pid = run_panic_script(panic_script, myname, respawn_count);
            }
            supervisor_sleep(5);
        }

        if (gw_monotonic_seconds() - last_start < 10) {
            log_error(0, "Child process died too fast, disabling for 30 sec.");
            supervisor_sleep(30);
        }
    }
}

// ---- Options ------------------------------------------------------------

bool is_option(const char *arg, const char *short_form, const char *long_form)
{
    return (short_form != nullptr && strcmp(arg, short_form) == 0) ||
           (long_form != nullptr && strcmp(arg, long_form) == 0);
}

// The argument of the option at argv[i]; panics when there is none.
const char *option_argument(int i, int argc, char **argv)
{
    if (i + 1 >= argc)
        log_panic(0, "Missing argument for option %s\n", argv[i]);
    return argv[i + 1];
}

// ---- Address patterns ------------------------------------------------------

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Matches one pattern [p, p + plen) against the address [a, a + alen),
// component by component.
bool pattern_matches(const char *p, long plen, const char *a, long alen)
{
    long pi = 0, ai = 0;
    for (;;) {
        long pe = pi, ae = ai;
        while (pe < plen && p[pe] != '.')
            ++pe;
        while (ae < alen && a[ae] != '.')
            ++ae;
        bool wildcard = pe - pi == 1 && p[pi] == '*';
        if (!wildcard && (pe - pi != ae - ai || memcmp(p + pi, a + ai, (size_t)(pe - pi)) != 0))
            return false;
        bool pend = pe >= plen, aend = ae >= alen;
        if (pend || aend)
            return pend && aend;
        pi = pe + 1;
        ai = ae + 1;
    }
}

// `path` made absolute against the start directory (see path_make_absolute),
// written into `buf`; `path` itself when it is null, empty or absolute, when
// there is no directory to take it against, or when the result would not
// fit. Plain bytes, no Octstr: the options are applied also where the
// library is not initialised.
const char *absolute_path(const char *path, char *buf, size_t size)
{
    if (path == nullptr || path[0] == '\0' || path[0] == '/')
        return path;
    // Without a record (a program that does not read the standard options)
    // the current directory is the start directory.
    char here[PATH_MAX];
    const char *dir = start_dir;
    if (!start_dir_recorded)
        dir = current_directory(here, sizeof(here)) ? here : "";
    if (dir[0] == '\0')
        return path;
    // "./" in front says "here", which the start directory now says.
    const char *rest = path;
    while (rest[0] == '.' && rest[1] == '/' && rest[2] != '\0')
        rest += 2;
    if (strcmp(rest, ".") == 0)
        rest = "";
    size_t dir_len = strlen(dir);
    // The root is the one directory whose name already ends in "/".
    const char *slash = dir[dir_len - 1] != '/' && rest[0] != '\0' ? "/" : "";
    int n = snprintf(buf, size, "%s%s%s", dir, slash, rest);
    return n < 0 || static_cast<size_t>(n) >= size ? path : buf;
}

} // namespace

void start_directory_record(void)
{
    if (start_dir_recorded)
        return;
    start_dir_recorded = true;
    if (!current_directory(start_dir, sizeof(start_dir)))
        log_warning(errno, "Could not read the current directory: relative paths stay relative "
                           "to the working directory");
}

void path_make_absolute(Octstr *path)
{
    gw_assert(path != nullptr);
    // A NUL inside the path ends it for the system: nothing to make of it.
    if (octstr_search_char(path, '\0', 0) != -1)
        return;
    char buf[PATH_MAX];
    const char *abs = absolute_path(octstr_get_cstr(path), buf, sizeof(buf));
    if (abs == buf) {
        octstr_delete(path, 0, octstr_len(path));
        octstr_append_cstr(path, buf);
    }
}

int get_and_set_debugs(int argc, char **argv, arg_func_t *find_own)
{
    int debug_lvl = -1;
    int debug_lvl_given = 0;
    int file_lvl = 0;
    const char *log_file = nullptr;
    const char *debug_places = nullptr;
    const char *panic_script = nullptr;
    const char *user = nullptr;
    const char *pid_name = nullptr;
    int daemonize = 0;
    int parachute = 0;

    // Before anything can change the directory: "-d" changes to "/".
    start_directory_record();

    int i;
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (is_option(arg, "-v", "--verbosity")) {
            debug_lvl = atoi(option_argument(i, argc, argv));
            debug_lvl_given = 1;
            ++i;
        } else if (is_option(arg, "-F", "--logfile")) {
            const char *name = option_argument(i, argc, argv);
            if (name[0] == '-')
                log_panic(0, "Missing argument for option %s\n", arg);
            log_file = name;
            ++i;
        } else if (is_option(arg, "-V", "--fileverbosity")) {
            file_lvl = atoi(option_argument(i, argc, argv));
            ++i;
        } else if (is_option(arg, "-D", "--debug")) {
            debug_places = option_argument(i, argc, argv);
            ++i;
        } else if (is_option(arg, "-X", "--panic-script")) {
            panic_script = option_argument(i, argc, argv);
            ++i;
        } else if (is_option(arg, "-P", "--parachute")) {
            parachute = 1;
        } else if (is_option(arg, "-d", "--daemonize")) {
            daemonize = 1;
        } else if (is_option(arg, "-p", "--pid-file")) {
            pid_name = option_argument(i, argc, argv);
            ++i;
        } else if (is_option(arg, "-u", "--user")) {
            user = option_argument(i, argc, argv);
            ++i;
        } else if (is_option(arg, "-g", "--generate")) {
            cfg_dump_all();
            exit(0);
        } else if (is_option(arg, nullptr, "--version")) {
            Octstr *report = version_report_string(last_component(argv[0]));
            printf("%s", octstr_get_cstr(report));
            octstr_destroy(report);
            exit(0);
        } else if (is_option(arg, nullptr, "--")) {
            ++i;
            break;
        } else if (arg[0] == '-') {
            int consumed = find_own != nullptr ? find_own(i, argc, argv) : -1;
            if (consumed < 0) {
                fprintf(stderr, "Unknown option %s, exiting.\n", arg);
                log_panic(0, "Option parsing failed");
            }
            i += consumed;
        } else {
            break;
        }
    }
    if (i > argc)
        i = argc;

    // The files named on the command line keep the meaning they had in the
    // directory the command was started from.
    char log_buf[PATH_MAX], pid_buf[PATH_MAX], script_buf[PATH_MAX];
    log_file = absolute_path(log_file, log_buf, sizeof(log_buf));
    pid_name = absolute_path(pid_name, pid_buf, sizeof(pid_buf));
    panic_script = absolute_path(panic_script, script_buf, sizeof(script_buf));

    if (user != nullptr)
        change_user(user);
    if (daemonize)
        become_daemon(parachute != 0);
    if (report_fd.load() >= 0) {
        int level = debug_lvl_given && debug_lvl > GW_WARNING ? debug_lvl : GW_WARNING;
        log_set_copy_hook(report_copy, level);
    }
    if (pid_name != nullptr)
        write_pid_file(pid_name);
    if (parachute)
        parachute_start(argv[0], panic_script, daemonize, debug_lvl);

    if (debug_lvl_given)
        log_set_output_level(debug_lvl);
    if (debug_places != nullptr)
        log_set_debug_places(debug_places);
    if (log_file != nullptr)
        log_open(log_file, file_lvl, 0);
    // Only the -F file is known here: a program's own log file comes from
    // its configuration later, so "no file" would mislead.
    if (log_file != nullptr)
        log_info(0, "Debug_lvl = %d, log_file = %s, log_lvl = %d", debug_lvl, log_file, file_lvl);
    else
        log_info(0, "Debug_lvl = %d, no -F log file", debug_lvl);
    if (debug_places != nullptr)
        log_info(0, "Debug places: `%s'", debug_places);

    install_segv_handler();
    if (!report_by_program)
        daemon_report_ready();
    return i;
}

void daemon_wait_for_ready(int max_seconds)
{
    report_by_program = true;
    report_wait_seconds = max_seconds > 0 ? max_seconds : 1;
}

void daemon_report_ready(void)
{
    int fd = report_fd.exchange(-1);
    if (fd < 0)
        return;
    log_set_copy_hook(nullptr, GW_PANIC);
    report_send(fd, REPORT_READY, "");
    // dup2 puts /dev/null in the pipe's place in one step: a thread still
    // copying a log line writes there, never to a descriptor that was
    // closed and given to someone else. The descriptor stays open.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd == -1 || dup2(null_fd, fd) == -1)
        log_error(errno, "Could not close the start-up report pipe.");
    if (null_fd != -1)
        close(null_fd);
}

Octstr *version_report_string(const char *boxname)
{
    gw_assert(boxname != NULL);
    struct utsname u;
    if (uname(&u) == -1)
        memset(&u, 0, sizeof(u));
    return octstr_format("Zaverin %s version `%s'.\n"
                         "Build `%s', compiler `%s'.\n"
                         "System %s, release %s, version %s, machine %s.\n"
                         "Hostname %s, IP %s.\n"
                         "Libxml version %s.\n"
                         "Using SQLite %s.\n"
                         "Using %s malloc.\n",
                         boxname, BASEKIT_VERSION, BASEKIT_BUILD_DATE, BASEKIT_COMPILER, u.sysname,
                         u.release, u.version, u.machine, octstr_get_cstr(get_official_name()),
                         octstr_get_cstr(get_official_ip()), BASEKIT_LIBXML_VERSION,
                         BASEKIT_SQLITE_VERSION, "native");
}

void report_versions(const char *boxname)
{
    Octstr *report = version_report_string(boxname);
    log_debug("basekit.basekit", 0, "%s", octstr_get_cstr(report));
    octstr_destroy(report);
}

int pattern_list_matches_ip(const Octstr *pattern_list, const Octstr *ip)
{
    if (pattern_list == nullptr || ip == nullptr)
        return 0;
    const char *list = octstr_get_cstr(pattern_list);
    long len = octstr_len(pattern_list);
    const char *addr = octstr_get_cstr(ip);
    long alen = octstr_len(ip);

    long start = 0;
    while (start <= len) {
        long end = start;
        while (end < len && list[end] != ';')
            ++end;
        long s = start, e = end;
        while (s < e && is_blank((unsigned char)list[s]))
            ++s;
        while (e > s && is_blank((unsigned char)list[e - 1]))
            --e;
        if (e > s && pattern_matches(list + s, e - s, addr, alen))
            return 1;
        start = end + 1;
    }
    return 0;
}

int is_allowed_ip(const Octstr *allow_ip, const Octstr *deny_ip, const Octstr *ip)
{
    if (ip == nullptr)
        return 0;
    if (octstr_len(deny_ip) == 0)
        return 1;
    if (pattern_list_matches_ip(allow_ip, ip))
        return 1;
    if (pattern_list_matches_ip(deny_ip, ip))
        return 0;
    return 1;
}

int connect_denied(const Octstr *allow_ip, const Octstr *ip)
{
    if (ip == nullptr)
        return 1;
    if (allow_ip == nullptr)
        allow_ip = octstr_imm("127.0.0.1");
    return pattern_list_matches_ip(allow_ip, ip) ? 0 : 1;
}

double gw_monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
