// Access log: one append-only file of access records, separate from the log
// outputs, that can be closed and reopened under the same name.
//
// Each line is the caller's text, preceded, when markers are on, by a time
// stamp "YYYY-MM-DD HH:MM:SS " (UTC unless local time is chosen); with
// markers on, "Log begins" and "Log ends" lines frame every open period of
// the file. The module state is process-wide; at most one file is open.
//
// Thread safety: access_log_write may be called from any thread numbered by
// the thread module (the writers gate is a List, whose locks are Mutexes).
// Reopen and close wait until no writer is in the middle of a line, and
// writers arriving meanwhile wait until the new stream is in place. Open,
// close and the time-zone setters are meant for start-up and shutdown.
#ifndef BASEKIT_ACCESS_LOG_H
#define BASEKIT_ACCESS_LOG_H

#include "basekit/log.h"

// Opens `fname` for appending (closing an already open access log first,
// with a warning). On a name longer than 1024 bytes or a failed open, logs an
// error and leaves the access log closed. REQUIRES: fname != NULL.
void access_log_open(const char *fname, int use_localtime, int use_markers);
// Closes the access log ("Log ends" first with markers); closed: nothing.
void access_log_close(void);
// Closes and reopens the same file (SIGHUP); closed: nothing. A failed
// reopen logs an error and leaves the access log closed.
void access_log_reopen(void);
// Appends one line made of `fmt` and its arguments; closed: nothing. A
// format longer than the line limit writes "<OUTPUT message too long>".
void access_log_write(const char *fmt, ...) GW_PRINTF(1, 2);
// Time stamps in local time / in UTC (the default).
void access_log_use_localtime(void);
void access_log_use_gmtime(void);

#endif
