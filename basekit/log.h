// Logging: the one way every part of the system reports anything, and the
// fatal-error path of the whole system.
//
// A message goes to a table of at most 128 outputs (standard error first,
// then log files, each with a minimum level) and optionally to the system
// log. Each stream line is "YYYY-MM-DD HH:MM:SS [pid] [thread] LEVEL: text";
// a non-zero `err` adds a second line "System error N: strerror(N)". A line
// format longer than 512 bytes is replaced by "<OUTPUT message too long>".
// Debug messages carry a place ("gw.msg") that the debug-place patterns
// select ("basekit.*", "-basekit.cfg").
//
// Thread safety: every message function may be called from any thread at any
// time; they hold the log lock for reading while they write. log_open,
// log_reopen and log_close_all hold it for writing and never log while they
// hold it. The level, place and syslog setters take no lock: they are called
// during start-up before other threads run.
//
// log_panic writes to every shared output and the system log, then ends the
// process with exit(1). Messages logged before log_init (or after
// log_shutdown) go to standard error, so that an early panic is not lost.
#ifndef BASEKIT_LOG_H
#define BASEKIT_LOG_H

#include <cstdarg>

enum LogLevel { GW_DEBUG = 0, GW_INFO = 1, GW_WARNING = 2, GW_ERROR = 3, GW_PANIC = 4 };

#define GW_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

[[noreturn]] void log_panic(int err, const char *fmt, ...) GW_PRINTF(2, 3);
void log_error(int err, const char *fmt, ...) GW_PRINTF(2, 3);
void log_warning(int err, const char *fmt, ...) GW_PRINTF(2, 3);
void log_info(int err, const char *fmt, ...) GW_PRINTF(2, 3);
void log_debug(const char *place, int err, const char *fmt, ...) GW_PRINTF(3, 4);

// Step 5 of the library initialisation: standard error becomes output 0.
void log_init(void);
// Last step of the library shutdown: log_close_all, then the lock goes.
void log_shutdown(void);

// Adds the file `filename` (opened for appending, or sharing the stream of
// an output with the same name) with minimum level `level`. Returns the new
// output's index, or -1 after an error line (table full, name longer than
// 1024 bytes, open failed).
int log_open(const char *filename, int level, int exclusive);
// Sets the minimum level of the standard error output (if it still exists).
void log_set_output_level(int level);
// Sets the minimum level of every output other than standard error.
void log_set_log_level(int level);
// Reopens every log file (SIGHUP); a file that fails to reopen is skipped by
// writers until a later reopen succeeds.
void log_reopen(void);
// Closes and removes every output, standard error included, and the system log.
void log_close_all(void);
// Enables the system log with `ident` and minimum `level`; null disables it.
void log_set_syslog(const char *ident, int level);
// Selects the system-log facility by name ("local3") or number.
void log_set_syslog_facility(const char *facility);
// Replaces the debug place patterns with those of `places` (split at spaces
// and commas). REQUIRES: places != NULL.
void log_set_debug_places(const char *places);
// Binds the calling thread to exclusive output `idx`; 0 removes the binding.
void log_thread_to(int idx);

// A copy of every message at `level` or above (panics included, whatever
// the outputs take), as the complete text the stream outputs get: one line,
// or two with the system error, each ending in a newline, cut at
// LOG_COPY_SIZE - 1 bytes. The daemonising parent uses it to show what its
// daemon reports during start-up. Called from any thread that logs, outside
// the log lock, before the message's outputs are written; it must not log.
// A null hook removes it.
constexpr int LOG_COPY_SIZE = 4096;
typedef void log_copy_hook_t(int level, const char *text);
void log_set_copy_hook(log_copy_hook_t *hook, int level);

// Assertions. Every run-time precondition check of the system reports
// through log_panic with the exact text below; gw_assert_place names the
// caller's place as well, for checks made on a caller's behalf.
#define gw_assert(expr)                                                                            \
    ((expr) ? (void)0                                                                              \
            : log_panic(0, "%s:%ld: %s: Assertion `%s' failed.", __FILE__, (long)__LINE__,         \
                        __func__, #expr))

#define gw_assert_place(expr, file, line, func)                                                    \
    ((expr) ? (void)0                                                                              \
            : log_panic(0,                                                                         \
                        "%s:%ld: %s: Assertion `%s' failed. "                                      \
                        "(Called from %s:%ld:%s.)",                                                \
                        __FILE__, (long)__LINE__, __func__, #expr, (file), (long)(line), (func)))

#endif
