// Command-line options, process supervision and the version report.
//
// get_and_set_debugs reads the standard options of every program, hands the
// ones it does not know to the program's callback, then changes the user,
// daemonises, writes the PID file, optionally becomes the supervising parent
// (the "parachute") that runs the work in a child and restarts it when it
// dies, and finally sets up logging. Only the working process returns.
//
// Process-wide state: the directory the program was started from (recorded
// before "-d" changes to "/"); the PID file and the process that wrote it
// (only that one removes it at exit); the daemon's end of the start-up report pipe; the
// supervisor's child, its shutdown request and the signal actions it replaced. It is written on the
// main thread before other threads exist; the supervisor is single-threaded and its signal handler
// only forwards the signal and sets sig_atomic_t flags. The address-pattern tests are pure
// functions, safe from any thread.
#ifndef BASEKIT_UTILS_H
#define BASEKIT_UTILS_H

#include "basekit/octstr.h"

// The program's option callback: given the index of an argument the standard
// options do not know, returns how many further arguments it consumed, or a
// negative number when it does not know the argument either.
typedef int arg_func_t(int index, int argc, char **argv);

// Reads and applies the standard options (see the option table in the
// module). Returns the index of the first non-option argument (argc when
// there is none; 1 without arguments). Panics on a missing option argument,
// an unknown option, and any failure of the user change, daemonising, the
// PID file or the panic-script check. An existing PID file is replaced, with
// a warning, when the process it names does not exist, has ended, is this
// start-up itself or (by /proc) runs another program; otherwise it stops the
// start. "-g" and "--version" end the process
// with status 0. With the parachute the supervisor never returns.
// `find_own` may be null.
int get_and_set_debugs(int argc, char **argv, arg_func_t *find_own);

// With "-d" the parent left behind by daemonising does not exit at once: it
// waits on a pipe for the daemon's start-up report, shows on its standard
// error the warnings, errors and panic lines (at or above the "-v" level)
// that the daemon logs meanwhile, and ends with status 0 once start-up is
// complete, or with status 1 when the daemon panics, ends first, or has not
// reported within the bound (30 s; the daemon then keeps running). With
// "-P" the first child reports. Without daemon_wait_for_ready start-up is
// complete at the end of get_and_set_debugs.
//
// Call before get_and_set_debugs: start-up is complete only when the
// program calls daemon_report_ready; `max_seconds` replaces the bound.
void daemon_wait_for_ready(int max_seconds);
// Tells the waiting parent that start-up is complete. Does nothing in a
// process without a waiting parent, and after the first call.
void daemon_report_ready(void);

// Records the current directory as the one relative paths of the program
// are taken against. get_and_set_debugs calls it before daemonising, so
// that a path typed relative to the directory the command was started from
// keeps its meaning after "-d" has changed to "/". Later calls keep the
// first record. Main thread, before other threads exist.
void start_directory_record(void);
// Makes `path` absolute, in place, against the recorded start directory
// (the current directory when nothing was recorded): "x.conf" started in
// /srv/tg becomes "/srv/tg/x.conf", "./a/b" "/srv/tg/a/b". An absolute or
// empty path stays as it is, and so does every path when the current
// directory cannot be read (recording it warns). Nothing else in the
// path is resolved: ".." and symbolic links keep their meaning for the
// system. Thread-safe.
void path_make_absolute(Octstr *path);

// New Octstr with the seven-line version report for `boxname`.
// REQUIRES: boxname != NULL and the library initialised.
Octstr *version_report_string(const char *boxname);
// Logs the version report at debug level (place "basekit.basekit").
void report_versions(const char *boxname);

// 1 when the dotted address `ip` matches one of the ';'-separated patterns
// of `pattern_list`, else 0. A pattern has the same number of '.'-separated
// components as the address; a component "*" matches any component, any
// other must be equal. Blanks around patterns are ignored; null or empty
// lists match nothing, a null address matches nothing.
int pattern_list_matches_ip(const Octstr *pattern_list, const Octstr *ip);

// Allow/deny test: 1 when `ip` may connect, 0 when it may not. Without a
// deny list (null or empty) everything is allowed; otherwise an address
// matching the allow list is allowed, one matching the deny list refused,
// and any other allowed. A null address is refused.
int is_allowed_ip(const Octstr *allow_ip, const Octstr *deny_ip, const Octstr *ip);

// Seconds on the monotonic clock, for time-outs, pauses and lifetimes: a
// change of the wall clock neither shortens nor stretches them.
// Thread-safe.
double gw_monotonic_seconds(void);

// 1 when `ip` is refused by a service open only to `allow_ip` (every address
// denied, the allow list excepted); a null allow list means "127.0.0.1".
int connect_denied(const Octstr *allow_ip, const Octstr *ip);

#endif
