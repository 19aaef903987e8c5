// Access log: one stream, its name, and a writers gate.
//
// The gate is a List used only for its user lock and its producer count: a
// writer passes the gate (lock, add producer, unlock) and stays registered
// as a producer while it writes its line. Reopen and close hold the user lock
// and wait with gwlist_consume on the always empty list until the count is
// 0; writers arriving meanwhile block on the user lock until the stream has
// been replaced. The gate list lives for the rest of the process once
// created, so a writer that waits at the gate while the log closes never
// touches a freed list; it finds the stream gone and writes nothing.
#include "basekit/access_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "basekit/list.h"
#include "basekit/protected.h"

namespace {

constexpr size_t MAX_FILENAME = 1024;
constexpr size_t MAX_FORMAT_INPUT = 5120;
constexpr size_t FORMAT_SIZE = 10256;
constexpr size_t PREFIX_SIZE = 64;

std::atomic<FILE *> file{nullptr};
char filename[MAX_FILENAME + 1];
List *writers = nullptr;
int use_localtime = 0;
int markers = 1;

} // namespace

void access_log_write(const char *fmt, ...)
{
    if (file.load() == nullptr)
        return;

    char prefix[PREFIX_SIZE] = "";
    if (markers) {
        time_t now = time(nullptr);
        struct tm tm = use_localtime ? gw_localtime(now) : gw_gmtime(now);
        snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }

    char format[FORMAT_SIZE];
    if (strlen(prefix) + strlen(fmt) > MAX_FORMAT_INPUT)
        snprintf(format, sizeof(format), "%s <OUTPUT message too long>\n", prefix);
    else
        snprintf(format, sizeof(format), "%s%s\n", prefix, fmt);

    gwlist_lock(writers);
    gwlist_add_producer(writers);
    gwlist_unlock(writers);

    // Past the gate the stream cannot change until this writer leaves.
    FILE *stream = file.load();
    if (stream != nullptr) {
        va_list args;
        va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        vfprintf(stream, format, args);
#pragma GCC diagnostic pop
        va_end(args);
        fflush(stream);
    }

    gwlist_remove_producer(writers);
}

void access_log_reopen(void)
{
    if (file.load() == nullptr)
        return;

    if (markers)
        access_log_write("Log ends");

    gwlist_lock(writers);
    // The list never holds items: this returns once no writer is left.
    gwlist_consume(writers);
    FILE *old = file.load();
    if (old != nullptr)
        fclose(old);
    FILE *stream = fopen(filename, "a");
    int err = errno;
    file.store(stream);
    gwlist_unlock(writers);

    if (stream == nullptr) {
        log_error(err, "Couldn't re-open access logfile `%s'.", filename);
        return;
    }
    if (markers)
        access_log_write("Log begins");
}

void access_log_close(void)
{
    if (file.load() == nullptr)
        return;

    if (markers)
        access_log_write("Log ends");

    gwlist_lock(writers);
    gwlist_consume(writers);
    FILE *old = file.load();
    file.store(nullptr);
    if (old != nullptr)
        fclose(old);
    filename[0] = '\0';
    gwlist_unlock(writers);
}

void access_log_open(const char *fname, int use_localtime_flag, int use_markers)
{
    gw_assert(fname != NULL);

    use_localtime = use_localtime_flag;
    markers = use_markers;

    if (file.load() != nullptr) {
        log_warning(0, "Opening an already opened access log");
        access_log_close();
    }

    if (strlen(fname) > MAX_FILENAME) {
        log_error(0, "Access Log filename too long: `%s', cannot open.", fname);
        return;
    }

    if (writers == nullptr)
        writers = gwlist_create();

    FILE *stream = fopen(fname, "a");
    if (stream == nullptr) {
        log_error(errno, "Couldn't open logfile `%s'.", fname);
        return;
    }

    snprintf(filename, sizeof(filename), "%s", fname);
    file.store(stream);
    log_info(0, "Started access logfile `%s'.", filename);
    if (markers)
        access_log_write("Log begins");
}

void access_log_use_localtime(void) { use_localtime = 1; }

void access_log_use_gmtime(void) { use_localtime = 0; }
