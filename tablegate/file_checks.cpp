// Looks at files the bridge is going to write, without opening or creating
// them (see tablegate/file_checks.h). Main thread, during start-up.
#include "tablegate/file_checks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit/octstr.h"

Octstr *file_directory(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return octstr_create(".");
    // The slash at offset 0 would give a length of 0 below, and so an empty name instead of the
    // root.
    if (slash == path)
        return octstr_create("/");
    // The length leaves out the slash itself: "/srv/tg/a.db" has its last one at offset 7, which
    // gives "/srv/tg".
    return octstr_create_from_data(path, slash - path);
}

Octstr *directory_write_problem(const char *path)
{
    Octstr *dir = file_directory(path);
    // Points into `dir`, which therefore has to live until the messages below are formatted.
    const char *name = octstr_get_cstr(dir);
    struct stat st;
    Octstr *why = nullptr;
    if (stat(name, &st) != 0)
        why = octstr_format("directory `%s': %s", name, strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        why = octstr_format("directory `%s': %s", name, strerror(ENOTDIR));
    // Creating a file takes writing and searching the directory.
    else if (faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) != 0)
        why = octstr_format("directory `%s': %s", name, strerror(errno));
    octstr_destroy(dir);
    return why;
}

Octstr *file_write_problem(const char *path, bool *exists)
{
    struct stat st;
    bool there = stat(path, &st) == 0;
    // Saved before another call can change it; it means something only when stat failed.
    int err = errno;
    if (exists != nullptr)
        *exists = there;
    // ENOENT also covers a missing parent directory, which the directory check then names.
    if (!there)
        return err == ENOENT ? directory_write_problem(path) : octstr_create(strerror(err));
    if (S_ISDIR(st.st_mode))
        return octstr_create(strerror(EISDIR));
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return octstr_create(strerror(errno));
    return nullptr;
}
