// Helpers shared by the unit tests.
#ifndef TESTS_SUPPORT_TESTUTIL_H
#define TESTS_SUPPORT_TESTUTIL_H

#include <chrono>
#include <string>

struct Octstr;

// The bytes of `os` as a std::string, NUL bytes included.
std::string str(const Octstr *os);

using Clock = std::chrono::steady_clock;
// Seconds elapsed since `start` on the monotonic clock.
double seconds_since(Clock::time_point start);

// Returns a POSIX extended regular expression that matches `text` literally,
// for the exact panic texts of death tests.
std::string re_literal(const std::string &text);

// Returns the regular expression of a whole panic line: the log prefix
// (time, process, thread), "PANIC: " and `text` taken literally.
std::string re_panic(const std::string &text);

// Returns the text of the file at `path` ("" when it cannot be read).
std::string read_file(const std::string &path);

// Creates a fresh scratch directory for one test and returns its path.
std::string make_scratch_dir(const std::string &tag);

// Opens a listening TCP socket on 127.0.0.1 on a port the system picks,
// with room for 16 waiting connections. Returns the socket and stores the
// port, or returns -1.
int listen_on_loopback(int *port);

// Runs basekit_init on construction and basekit_shutdown on destruction.
struct BasekitScope {
    BasekitScope();
    ~BasekitScope();
    BasekitScope(const BasekitScope &) = delete;
    BasekitScope &operator=(const BasekitScope &) = delete;
};

#endif
