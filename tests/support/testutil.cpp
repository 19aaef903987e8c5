/*
 * Gives the tests their building blocks: expressions for log lines, file and text reading,
 * loopback sockets and scope guards. The panic expressions build on one another, re_assertion on
 * re_panic and that on re_literal, and Pattern matches the result against a whole text. The socket
 * helpers return -1 on failure and otherwise leave the descriptor to the caller to close.
 */
#include "tests/support/testutil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "basekit/basekit.h"
#include "basekit/octstr.h"

std::string re_literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Each character with a meaning in an extended expression gets a backslash: "a.b" becomes
        // "a\.b".
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

const char re_log_time[] = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::string re_panic(const std::string &text)
{
    return std::string(re_log_time) + "\\[[0-9]+\\] \\[-?[0-9]+\\] PANIC: " + re_literal(text);
}

std::string re_assertion(const std::string &file, const std::string &func, const std::string &expr)
{
    // The file name and colon go through re_panic, which escapes them; the line number is added
    // after that so that it stays a live expression, giving for example "octstr\.cpp:[0-9]+: ".
    return re_panic(file + ":") + "[0-9]+" +
           re_literal(": " + func + ": Assertion `" + expr + "' failed.");
}

// The expression is wrapped as a whole in group 1, so that an alternation
// in it is anchored at both ends too; the caller's groups start at 2.
Pattern::Pattern(const std::string &re)
    : ok_(regcomp(&re_, ("^(" + re + ")$").c_str(), REG_EXTENDED) == 0)
{
}

Pattern::~Pattern()
{
    // A regex_t that failed to compile holds nothing to free.
    if (ok_)
        regfree(&re_);
}

bool Pattern::match(const std::string &text, std::vector<std::string> *groups) const
{
    // m[0] is the whole match and m[1] the wrapper group, which leaves m[2] to m[9]: at most eight
    // groups of the caller's.
    regmatch_t m[10];
    if (!ok_ || regexec(&re_, text.c_str(), 10, m, 0) != 0)
        return false;
    if (groups != nullptr) {
        // An empty entry at index 0 keeps the numbering of the expression: the caller's group 1,
        // found in m[2], lands in (*groups)[1]. Without a match `groups` is left untouched.
        groups->assign(1, "");
        for (int i = 2; i < 10; ++i)
            groups->push_back(m[i].rm_so < 0 ? ""
                                             : text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
    return true;
}

bool full_match(const std::string &text, const std::string &re) { return Pattern(re).match(text); }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines within count: "a\n\nb\n" gives three
    // lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> lines_of_file(const std::string &path)
{
    return lines_of(read_file(path));
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes behind the whole occurrence, so "aa" is found twice in "aaaa", not three
    // times.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string make_scratch_dir(const std::string &tag)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/tg-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the
    // directory's real name.
    std::string buf = pattern;
    return mkdtemp(buf.data()) ? buf : "";
}

namespace {

// The address 127.0.0.1:`port` (port 0: one the system picks).
struct sockaddr_in loopback_address(int port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

int listen_on_loopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof(a);
    // The bind to port 0 makes the system choose; getsockname then reads the chosen port back into
    // `a`.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int free_loopback_port()
{
    int port = -1;
    int s = listen_on_loopback(&port);
    if (s < 0)
        return -1;
    close(s);
    return port;
}

int connect_to_loopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a = loopback_address(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string receive_from(int fd, size_t want, double seconds)
{
    std::string got;
    auto start = Clock::now();
    while (got.size() < want && seconds_since(start) < seconds) {
        struct pollfd p = {fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at its deadline again even when nothing
        // arrives.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[65536];
        // Never reads past `want`: bytes beyond it stay in the socket for the next call.
        ssize_t r = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string frame(const std::string &body)
{
    // A body of 5 bytes goes out as 00 00 00 05 and the body, 9 bytes in all.
    uint32_t n = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char *>(&n), 4) + body;
}

std::string str(const Octstr *os)
{
    return std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Os::Os(const std::string &s) : p(octstr_create_from_data(s.data(), static_cast<long>(s.size()))) {}
Os::~Os() { octstr_destroy(p); }

BasekitScope::BasekitScope() { basekit_init(); }
BasekitScope::~BasekitScope() { basekit_shutdown(); }
