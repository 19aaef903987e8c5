// Logging: the output table, line formats, the place filter, the system log
// and the fatal-error path.
//
// Each message builds one line format (prefix + caller's format) in a stack
// buffer and expands it with the caller's arguments straight onto every
// stream that takes it, one vfprintf and one fflush per stream, so that the
// standard I/O per-stream lock keeps each line whole.
//
// The output table is guarded by one static RWLock: writers of messages hold
// it for reading, log_open / log_reopen / log_close_all for writing. The lock
// only exists between log_init and log_shutdown; outside that window a
// message goes straight to standard error. `lock_users` counts the threads
// that are about to use or are using the lock, so that log_shutdown destroys
// it only once the last of them has left.
#include "basekit/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "basekit/gw-rwlock.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/protected.h"

namespace {

constexpr int MAX_LOGFILES = 128;
constexpr int MAX_FILENAME = 1024;
constexpr int MAX_THREADS = 1024;
constexpr int MAX_PLACES = 10000;
constexpr size_t FORMAT_SIZE = 1024;
constexpr size_t MAX_FORMAT_INPUT = 512;
// Time stamp, "[pid] [thread] " and the longest level name fit easily.
constexpr size_t PREFIX_SIZE = 128;
constexpr size_t SYSLOG_BUFFER = 4096;

struct LogOutput {
    FILE *stream;
    int minimum_output_level;
    char filename[MAX_FILENAME + 1];
    int exclusive;
};

constexpr const char *level_names[] = {"DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "PANIC: "};
constexpr int syslog_priorities[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_ALERT};

// The log lock and the state of its lifetime.
RWLock rwlock;
std::atomic<int> initialized{0};
std::atomic<int> lock_users{0};

// The output table, in the order the outputs were added.
LogOutput logfiles[MAX_LOGFILES] GW_GUARDED_BY(rwlock);
int num_logfiles GW_GUARDED_BY(rwlock) = 0;
// The lowest level that an output of the table takes (GW_PANIC + 1 with
// none), kept by every change of the table under its write lock, so that a
// debug message that no output takes costs no lock and no shared write.
std::atomic<int> outputs_floor{GW_PANIC + 1};

// Per-thread binding to an exclusive output, by thread number % 1024;
// 0 means no binding. Each thread reads and writes only its own slot.
int thread_to[MAX_THREADS];

// Debug place patterns, pointing into `places_text`.
char *places_text = nullptr;
const char *loggable_places[MAX_PLACES];
int num_places = 0;

// System log.
int dosyslog = 0;
int sysloglevel = 0;
int syslog_facility = LOG_DAEMON;
char *syslog_ident = nullptr;

// The copy hook and its minimum level (log_set_copy_hook).
std::atomic<log_copy_hook_t *> copy_hook{nullptr};
std::atomic<int> copy_level{GW_PANIC};

// How deeply the calling thread is inside a locked section of this module.
// A message raised from inside one (a panic of the lock or the allocator)
// goes straight to standard error instead of taking the lock again.
thread_local int lock_depth = 0;

// Claims the log lock for one use, or tells the caller that the module is not
// initialised (or the thread already is inside a locked section) so that
// the message must go to standard error.
struct LockUse {
    bool usable;
    LockUse()
    {
        lock_users.fetch_add(1);
        usable = initialized.load() != 0 && lock_depth == 0;
        if (!usable)
            lock_users.fetch_sub(1);
        else
            ++lock_depth;
    }
    ~LockUse()
    {
        if (usable) {
            --lock_depth;
            lock_users.fetch_sub(1);
        }
    }
    LockUse(const LockUse &) = delete;
    LockUse &operator=(const LockUse &) = delete;
};

// Builds the line format for one message into `buf` (FORMAT_SIZE bytes).
void format_line(char *buf, int level, int err, const char *fmt, bool with_timestamp)
{
    char prefix[PREFIX_SIZE];
    long tid = -1, pid = -1;
    gwthread_self_ids(&tid, &pid);
    if (pid <= 0)
        pid = static_cast<long>(getpid());

    if (with_timestamp) {
        struct tm tm = gw_localtime(time(nullptr));
        snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d [%ld] [%ld] %s",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 pid, tid, level_names[level]);
    } else {
        snprintf(prefix, sizeof(prefix), "[%ld] %s", tid, level_names[level]);
    }

    if (strlen(prefix) + strlen(fmt) > MAX_FORMAT_INPUT)
        snprintf(buf, FORMAT_SIZE, "%s <OUTPUT message too long>\n", prefix);
    else if (err != 0)
        snprintf(buf, FORMAT_SIZE, "%s%s\n%sSystem error %d: %s\n", prefix, fmt, prefix, err,
                 strerror(err));
    else
        snprintf(buf, FORMAT_SIZE, "%s%s\n", prefix, fmt);
}

// Expands the line format `format` with `args` onto `stream` and flushes it.
// Write errors are ignored: the line is lost for that stream.
void write_line(FILE *stream, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    vfprintf(stream, format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    fflush(stream);
}

// Writes to every shared output that takes `level` (bound threads' lines go
// through write_bound instead).
void write_shared(int level, int err, const char *fmt, va_list args)
{
    LockUse use;
    char format[FORMAT_SIZE];
    if (!use.usable) {
        format_line(format, level, err, fmt, true);
        write_line(stderr, format, args);
        return;
    }
    gw_rwlock_rdlock(&rwlock);
    bool formatted = false;
    for (int i = 0; i < num_logfiles; ++i) {
        LogOutput &out = logfiles[i];
        if (out.exclusive != 0 || out.stream == nullptr || out.minimum_output_level > level)
            continue;
        if (!formatted) {
            format_line(format, level, err, fmt, true);
            formatted = true;
        }
        write_line(out.stream, format, args);
    }
    gw_rwlock_unlock(&rwlock);
}

// Writes to output `idx`, to which the calling thread is bound, if it is
// exclusive, open and takes `level`.
void write_bound(int idx, int level, int err, const char *fmt, va_list args)
{
    LockUse use;
    char format[FORMAT_SIZE];
    if (!use.usable) {
        format_line(format, level, err, fmt, true);
        write_line(stderr, format, args);
        return;
    }
    gw_rwlock_rdlock(&rwlock);
    if (idx < num_logfiles) {
        LogOutput &out = logfiles[idx];
        if (out.exclusive != 0 && out.stream != nullptr && out.minimum_output_level <= level) {
            format_line(format, level, err, fmt, true);
            write_line(out.stream, format, args);
        }
    }
    gw_rwlock_unlock(&rwlock);
}

void write_syslog(int level, int err, const char *fmt, va_list args)
{
    if (!dosyslog)
        return;
    char format[FORMAT_SIZE];
    format_line(format, level, err, fmt, false);
    if (sysloglevel > level)
        return;
    char buf[SYSLOG_BUFFER];
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    vsnprintf(buf, sizeof(buf), format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    syslog(syslog_priorities[level], "%s", buf);
}

// The binding of the calling thread, 0 when it has none.
int binding_of_self(void)
{
    long tid = gwthread_self();
    if (tid < 0)
        return 0;
    return thread_to[tid % MAX_THREADS];
}

// Hands the message to the copy hook when there is one for `level`.
void write_copy(int level, int err, const char *fmt, va_list args)
{
    log_copy_hook_t *hook = copy_hook.load();
    if (hook == nullptr || level < copy_level.load())
        return;
    char format[FORMAT_SIZE];
    format_line(format, level, err, fmt, true);
    char text[LOG_COPY_SIZE];
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    vsnprintf(text, sizeof(text), format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    hook(level, text);
}

void write_message(int level, int err, const char *fmt, va_list args)
{
    write_copy(level, err, fmt, args);
    int bound = binding_of_self();
    if (bound != 0) {
        write_bound(bound, level, err, fmt, args);
        return;
    }
    write_shared(level, err, fmt, args);
    write_syslog(level, err, fmt, args);
}

bool place_matches(const char *place, const char *pattern)
{
    size_t len = strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*')
        return strncasecmp(place, pattern, len - 1) == 0;
    return strcasecmp(place, pattern) == 0;
}

bool place_is_loggable(const char *place)
{
    if (num_places == 0)
        return true;
    bool included = false;
    for (int i = 0; i < num_places; ++i) {
        const char *pattern = loggable_places[i];
        if (pattern[0] == '-') {
            if (place_matches(place, pattern + 1))
                return false;
        } else if (!included && place_matches(place, pattern)) {
            included = true;
        }
    }
    return included;
}

// Recomputes outputs_floor after a change of the table.
void note_output_levels(void) GW_REQUIRES(rwlock)
{
    int floor = GW_PANIC + 1;
    for (int i = 0; i < num_logfiles; ++i)
        if (logfiles[i].stream != nullptr && logfiles[i].minimum_output_level < floor)
            floor = logfiles[i].minimum_output_level;
    outputs_floor.store(floor);
}

// Whether anything takes a debug message: an output, the system log or the
// copy hook. Read without the lock; a change racing with a message decides
// that one message either way, as the lock would.
bool debug_is_taken(void)
{
    // Outside log_init / log_shutdown, or inside a locked section, every
    // message goes to standard error.
    if (initialized.load(std::memory_order_relaxed) == 0 || lock_depth != 0)
        return true;
    if (outputs_floor.load(std::memory_order_relaxed) <= GW_DEBUG)
        return true;
    if (dosyslog && sysloglevel <= GW_DEBUG)
        return true;
    return copy_hook.load() != nullptr && copy_level.load() <= GW_DEBUG;
}

// Appends an output; the caller has checked room.
int add_output(FILE *stream, int level, int exclusive, const char *name) GW_REQUIRES(rwlock)
{
    LogOutput &out = logfiles[num_logfiles];
    out.stream = stream;
    out.minimum_output_level = level;
    out.exclusive = exclusive;
    snprintf(out.filename, sizeof(out.filename), "%s", name);
    num_logfiles++;
    note_output_levels();
    return num_logfiles - 1;
}

struct FacilityName {
    const char *name;
    int value;
};

constexpr FacilityName facility_names[] = {
    {"auth", LOG_AUTH},
#ifdef LOG_AUTHPRIV
    {"authpriv", LOG_AUTHPRIV},
#endif
#ifdef LOG_CONSOLE
    {"console", LOG_CONSOLE},
#endif
    {"cron", LOG_CRON},         {"daemon", LOG_DAEMON},
#ifdef LOG_FTP
    {"ftp", LOG_FTP},
#endif
    {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
#ifdef INTERNAL_MARK
    {"mark", INTERNAL_MARK},
#elif defined(LOG_NFACILITIES)
    {"mark", LOG_NFACILITIES << 3},
#endif
    {"news", LOG_NEWS},
#ifdef LOG_NTP
    {"ntp", LOG_NTP},
#endif
#ifdef LOG_SECURITY
    {"security", LOG_SECURITY},
#else
    {"security", LOG_AUTH},
#endif
    {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
};

} // namespace

void log_init(void)
{
    if (initialized.load() == 0) {
        gw_rwlock_init_static(&rwlock);
        initialized.store(1);
    }
    for (int &slot : thread_to)
        slot = 0;

    LockUse use;
    gw_rwlock_wrlock(&rwlock);
    bool have_stderr = false;
    for (int i = 0; i < num_logfiles; ++i)
        if (logfiles[i].stream == stderr)
            have_stderr = true;
    if (!have_stderr && num_logfiles < MAX_LOGFILES)
        add_output(stderr, GW_DEBUG, 0, "");
    gw_rwlock_unlock(&rwlock);
}

void log_shutdown(void)
{
    if (initialized.load() == 0)
        return;
    log_close_all();
    initialized.store(0);
    // Threads that claimed the lock before the flag went down finish their
    // line first; later ones write to standard error. When this runs from an
    // exit handler of a panic raised inside a locked section, the caller's
    // own claims stay, and so does the lock.
    while (lock_users.load() > lock_depth)
        sched_yield();
    if (lock_depth == 0)
        gw_rwlock_destroy(&rwlock);
}

int log_open(const char *filename, int level, int exclusive)
{
    gw_assert(filename != NULL);
    gw_assert(initialized.load() != 0);

    int err = 0;
    int idx = -1;
    enum { OPENED, TOO_MANY, TOO_LONG, OPEN_FAILED } result = OPENED;
    {
        LockUse use;
        gw_rwlock_wrlock(&rwlock);
        if (num_logfiles >= MAX_LOGFILES) {
            result = TOO_MANY;
        } else if (strlen(filename) > MAX_FILENAME) {
            result = TOO_LONG;
        } else {
            FILE *stream = nullptr;
            for (int i = 0; i < num_logfiles; ++i) {
                if (logfiles[i].stream != nullptr && strcmp(logfiles[i].filename, filename) == 0) {
                    stream = logfiles[i].stream;
                    break;
                }
            }
            if (stream == nullptr) {
                stream = fopen(filename, "a");
                err = errno;
            }
            if (stream == nullptr)
                result = OPEN_FAILED;
            else
                idx = add_output(stream, level, exclusive, filename);
        }
        gw_rwlock_unlock(&rwlock);
    }

    switch (result) {
    case TOO_MANY:
        log_error(0, "Too many log files already open, not adding `%s'", filename);
        return -1;
    case TOO_LONG:
        log_error(0, "Log filename too long: `%s'.", filename);
        return -1;
    case OPEN_FAILED:
        log_error(err, "Couldn't open logfile `%s'.", filename);
        return -1;
    case OPENED:
        break;
    }
    log_info(0, "Added logfile `%s' with level `%d'.", filename, level);
    return idx;
}

namespace {

// Sets the level of output `idx` when it is (to_stderr) or is not standard
// error, copying its name into `name` (MAX_FILENAME + 1 bytes). 1 when
// changed, 0 when not, -1 past the end of the table or outside log_init /
// log_shutdown.
int set_output_level(int idx, int level, bool to_stderr, char *name)
{
    LockUse use;
    if (!use.usable)
        return -1;
    gw_rwlock_wrlock(&rwlock);
    int result = -1;
    if (idx < num_logfiles) {
        LogOutput &out = logfiles[idx];
        result = (out.stream == stderr) == to_stderr ? 1 : 0;
        if (result == 1) {
            out.minimum_output_level = level;
            snprintf(name, MAX_FILENAME + 1, "%s", out.filename);
            note_output_levels();
        }
    }
    gw_rwlock_unlock(&rwlock);
    return result;
}

} // namespace

void log_set_output_level(int level)
{
    char name[MAX_FILENAME + 1];
    for (int i = 0, r; (r = set_output_level(i, level, true, name)) >= 0; ++i)
        if (r == 1)
            return;
}

void log_set_log_level(int level)
{
    char name[MAX_FILENAME + 1];
    for (int i = 0, r; (r = set_output_level(i, level, false, name)) >= 0; ++i)
        if (r == 1)
            log_info(0, "Changed logfile `%s' to level `%d'.", name, level);
}

void log_reopen(void)
{
    struct Failure {
        char *name;
        int err;
    };
    Failure *failures = nullptr;
    int num_failures = 0;
    {
        LockUse use;
        if (!use.usable)
            return;
        gw_rwlock_wrlock(&rwlock);
        for (int i = 0; i < num_logfiles; ++i) {
            LogOutput &out = logfiles[i];
            if (out.stream == stderr)
                continue;
            int earlier = -1;
            for (int j = 0; j < i; ++j) {
                if (logfiles[j].stream != stderr &&
                    strcmp(logfiles[j].filename, out.filename) == 0) {
                    earlier = j;
                    break;
                }
            }
            if (earlier >= 0) {
                out.stream = logfiles[earlier].stream;
                continue;
            }
            if (out.stream != nullptr)
                fclose(out.stream);
            out.stream = fopen(out.filename, "a");
            if (out.stream == nullptr) {
                int err = errno;
                if (failures == nullptr)
                    failures = static_cast<Failure *>(gw_malloc(sizeof(Failure) * MAX_LOGFILES));
                failures[num_failures].name = gw_strdup(out.filename);
                failures[num_failures].err = err;
                ++num_failures;
            }
        }
        gw_rwlock_unlock(&rwlock);
    }
    for (int i = 0; i < num_failures; ++i) {
        log_error(failures[i].err, "Couldn't re-open logfile `%s'.", failures[i].name);
        gw_free(failures[i].name);
    }
    gw_free(failures);
}

void log_close_all(void)
{
    {
        LockUse use;
        if (use.usable) {
            gw_rwlock_wrlock(&rwlock);
            while (num_logfiles > 0) {
                --num_logfiles;
                LogOutput &out = logfiles[num_logfiles];
                if (out.stream != nullptr && out.stream != stderr) {
                    for (int i = 0; i < num_logfiles; ++i)
                        if (strcmp(logfiles[i].filename, out.filename) == 0)
                            logfiles[i].stream = nullptr;
                    fclose(out.stream);
                }
                out.stream = nullptr;
                out.filename[0] = '\0';
            }
            note_output_levels();
            gw_rwlock_unlock(&rwlock);
        }
    }
    if (dosyslog) {
        closelog();
        dosyslog = 0;
    }
}

void log_set_syslog(const char *ident, int level)
{
    if (ident == nullptr) {
        dosyslog = 0;
        return;
    }
    // openlog keeps the pointer, so the identity needs storage of its own.
    char *copy = gw_strdup(ident);
    sysloglevel = level;
    dosyslog = 1;
    openlog(copy, LOG_PID, syslog_facility);
    gw_free(syslog_ident);
    syslog_ident = copy;
    log_debug("basekit.log", 0, "Syslog logging enabled.");
}

void log_set_syslog_facility(const char *facility)
{
    if (facility == nullptr)
        return;
    if (facility[0] >= '0' && facility[0] <= '9') {
        syslog_facility = atoi(facility);
        return;
    }
    syslog_facility = LOG_DAEMON;
    for (const FacilityName &f : facility_names) {
        if (strcasecmp(facility, f.name) == 0) {
            syslog_facility = f.value;
            return;
        }
    }
}

void log_set_debug_places(const char *places)
{
    gw_assert(places != NULL);
    char *copy = gw_strdup(places);
    num_places = 0;
    char *save = nullptr;
    for (char *p = strtok_r(copy, " ,", &save); p != nullptr && num_places < MAX_PLACES;
         p = strtok_r(nullptr, " ,", &save))
        loggable_places[num_places++] = p;
    gw_free(places_text);
    places_text = copy;
}

void log_thread_to(int idx)
{
    long tid = gwthread_self();
    if (tid < 0)
        return;
    long slot = tid % MAX_THREADS;
    if (idx != 0) {
        char name[MAX_FILENAME + 1] = "";
        int level = 0;
        int count = 0;
        {
            LockUse use;
            if (use.usable) {
                gw_rwlock_rdlock(&rwlock);
                count = num_logfiles;
                if (idx > 0 && idx < count) {
                    snprintf(name, sizeof(name), "%s", logfiles[idx].filename);
                    level = logfiles[idx].minimum_output_level;
                }
                gw_rwlock_unlock(&rwlock);
            }
        }
        gw_assert(idx > 0 && idx < count);
        log_info(0, "Logging thread `%ld' to logfile `%s' with level `%d'.", slot, name, level);
    }
    thread_to[slot] = idx;
}

void log_set_copy_hook(log_copy_hook_t *hook, int level)
{
    copy_level.store(level);
    copy_hook.store(hook);
}

void log_panic(int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write_copy(GW_PANIC, err, fmt, args);
    write_shared(GW_PANIC, err, fmt, args);
    write_syslog(GW_PANIC, err, fmt, args);
    va_end(args);
    exit(1);
}

void log_error(int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write_message(GW_ERROR, err, fmt, args);
    va_end(args);
}

void log_warning(int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write_message(GW_WARNING, err, fmt, args);
    va_end(args);
}

void log_info(int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write_message(GW_INFO, err, fmt, args);
    va_end(args);
}

void log_debug(const char *place, int err, const char *fmt, ...)
{
    gw_assert(place != NULL);
    if (!debug_is_taken() || !place_is_loggable(place))
        return;
    va_list args;
    va_start(args, fmt);
    write_message(GW_DEBUG, err, fmt, args);
    va_end(args);
}
