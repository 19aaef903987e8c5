// What start-up and --check find wrong with a file that the bridge is going
// to write (the SQLite database, its journal and lock file, the log file):
// these functions only look, they open and create nothing, so that a check
// gives the verdict of a start without changing anything on disk. The
// answers are the process's own (its effective user, after -u).
//
// Threads: the main thread, during start-up.
#ifndef TABLEGATE_FILE_CHECKS_H
#define TABLEGATE_FILE_CHECKS_H

struct Octstr;

// The directory part of `path` ("." for a bare name, "/" for a name right
// under the root); new, the caller's.
Octstr *file_directory(const char *path);

// Why no file can be created in the directory of `path` (new, the caller's,
// for instance "directory `/srv/tg': Permission denied"), or null when one
// can.
Octstr *directory_write_problem(const char *path);

// Why `path` cannot be opened for writing (new, the caller's, for instance
// "Permission denied", "Is a directory", or the directory's problem when the
// file does not exist), or null when it can. *exists (when not null) tells
// whether the file is there.
Octstr *file_write_problem(const char *path, bool *exists);

#endif
