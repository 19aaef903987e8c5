// Helpers shared by the unit tests.
#ifndef TESTS_SUPPORT_TESTUTIL_H
#define TESTS_SUPPORT_TESTUTIL_H

#include <chrono>
#include <cstddef>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

struct Octstr;

// The bytes of `os` as a std::string, NUL bytes included.
std::string str(const Octstr *os);

// An Octstr made from test bytes (or taken over), destroyed with the scope.
struct Os {
    Octstr *p;
    explicit Os(const std::string &s);
    explicit Os(Octstr *os) : p(os) {}
    ~Os();
    Os(const Os &) = delete;
    Os &operator=(const Os &) = delete;
    operator Octstr *() const { return p; }
};

using Clock = std::chrono::steady_clock;
// Seconds elapsed since `start` on the monotonic clock.
double seconds_since(Clock::time_point start);

// Polls `cond` every ten milliseconds for up to five seconds; returns
// whether it came true.
template <typename F> bool eventually(F cond)
{
    for (int i = 0; i < 500; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// ---- Texts and files --------------------------------------------------------

// Returns the text of the file at `path` ("" when it cannot be read).
std::string read_file(const std::string &path);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// The lines of the file at `path` (none when it cannot be read).
std::vector<std::string> lines_of_file(const std::string &path);

// How often `needle` occurs in `text`, occurrences not overlapping.
size_t count_of(const std::string &text, const std::string &needle);

// Creates a fresh scratch directory for one test and returns its path
// ("" when it cannot be made).
std::string make_scratch_dir(const std::string &tag);

// ---- Regular expressions for log lines and panics -------------------------------

// The time stamp that starts every log line, "YYYY-MM-DD HH:MM:SS ", as a
// POSIX extended regular expression.
extern const char re_log_time[];

// Returns a POSIX extended regular expression that matches `text` literally,
// for the exact panic texts of death tests.
std::string re_literal(const std::string &text);

// Returns the regular expression of a whole panic line: the log prefix
// (time, process, thread), "PANIC: " and `text` taken literally.
std::string re_panic(const std::string &text);

// Returns the regular expression of the panic line of a failed check in
// the source file `file` (e.g. "basekit/octstr.cpp"), any line number, in
// function `func` on the expression `expr`.
std::string re_assertion(const std::string &file, const std::string &func, const std::string &expr);

// A POSIX extended regular expression that must match a whole text.
class Pattern {
public:
    explicit Pattern(const std::string &re);
    ~Pattern();
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    // Returns whether `text` matches; `groups` receives the expression's
    // groups from 1 on ("" where a group took no part).
    bool match(const std::string &text, std::vector<std::string> *groups = nullptr) const;

private:
    regex_t re_;
    bool ok_;
};

// Whether the whole of `text` matches the extended regular expression `re`.
bool full_match(const std::string &text, const std::string &re);

// ---- Loopback sockets -----------------------------------------------------------

// Opens a listening TCP socket on 127.0.0.1 on a port the system picks,
// with room for 16 waiting connections. Returns the socket and stores the
// port, or returns -1.
int listen_on_loopback(int *port);

// A loopback port on which nothing listens: bound and released again.
int free_loopback_port();

// A blocking TCP socket connected to 127.0.0.1:`port`, or -1.
int connect_to_loopback(int port);

// Reads from `fd` until `want` bytes came, the peer closed or `seconds`
// passed; returns what came.
std::string receive_from(int fd, size_t want, double seconds);

// `body` behind its length as four bytes in network order, as frames go
// over the core link.
std::string frame(const std::string &body);

// Runs basekit_init on construction and basekit_shutdown on destruction.
struct BasekitScope {
    BasekitScope();
    ~BasekitScope();
    BasekitScope(const BasekitScope &) = delete;
    BasekitScope &operator=(const BasekitScope &) = delete;
};

#endif
