// Sockets: listening, connecting (blocking and non-blocking), descriptor
// modes, address texts and the official name, against the loopback device.
#include "basekit/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// Exercises the socket helpers with real descriptors, with the tests acting as both server and
// client in one thread. Servers are opened on port 0, the port the kernel picked is read back, and
// clients connect to it before accept is called. Failure tests capture stderr and look for both
// the low-level cause and the closing summary line. The address tests convert fixed values, and
// the last test checks in child processes when the official name may be set up and read.
struct SocketTest : testing::Test {
    BasekitScope scope;
};

// Reads back the port the kernel assigned, in host byte order, or -1 if the query fails. This is
// how the tests learn where a server opened on port 0 listens.
int local_port(int fd)
{
    struct sockaddr_in a {};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

std::string local_addr(int fd)
{
    struct sockaddr_in a {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return buf;
}

// Needs an open descriptor: a failed fcntl returns -1, which has the tested bit set as well.
bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The text of the last "ERROR: " line in `log`.
std::string last_error_line(const std::string &log)
{
    // Searching from the end finds the summary that callers log after the cause. The 7 is the
    // length of "ERROR: ", so "ERROR: bind failed\n" yields "bind failed", and a last line without
    // a newline is taken to its end.
    size_t at = log.rfind("ERROR: ");
    if (at == std::string::npos)
        return "";
    size_t end = log.find('\n', at);
    return log.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

} // namespace

TEST_F(SocketTest, ServerSocketListensOnRequestedInterface)
{
    struct Case {
        const char *interface_name;
        const char *bound;
    };
    // Null and "*" both mean all interfaces, while a host name is resolved before binding.
    const Case cases[] = {
        {nullptr, "0.0.0.0"},
        {"*", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interface_name ? c.interface_name : "(null)");
        // Port 0 lets the kernel choose a free port, so test runs don't collide on a fixed number.
        int server = make_server_socket(0, c.interface_name);
        ASSERT_GE(server, 0);
        EXPECT_EQ(local_addr(server), c.bound);
        EXPECT_FALSE(is_nonblocking(server));
        int port = local_port(server);

        // Works without a second thread: the kernel completes the handshake and queues the
        // connection until accept takes it.
        int client = tcpip_connect_to_server("127.0.0.1", port, nullptr);
        ASSERT_GE(client, 0);
        EXPECT_FALSE(is_nonblocking(client));

        struct sockaddr_in peer {};
        socklen_t len = sizeof(peer);
        int accepted = accept(server, reinterpret_cast<sockaddr *>(&peer), &len);
        ASSERT_GE(accepted, 0);
        Octstr *ip = socket_address_ip(peer);
        EXPECT_EQ(str(ip), "127.0.0.1");
        octstr_destroy(ip);

        ASSERT_EQ(write(client, "ping", 4), 4);
        // Zero-filled and longer than the 4 bytes expected, so the text is terminated for the
        // string comparison.
        char buf[8] = {};
        ASSERT_EQ(read(accepted, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "ping");
        close(accepted);
        close(client);
        close(server);
    }
}

// The listen queue is as long as the system allows: a burst of connecting
// front-ends waits in it rather than being refused. For a listening socket
// Linux reports the queue's bound in tcpi_sacked.
TEST_F(SocketTest, ServerSocketQueueIsTheSystemMaximum)
{
    // The header constant is only a floor, as the running kernel may allow more. With 128 in the
    // header and 4096 in /proc, 4096 is expected; if /proc can't be read, the constant stands.
    int system_max = SOMAXCONN;
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > system_max)
        system_max = value;

    int server = make_server_socket(0, "127.0.0.1");
    ASSERT_GE(server, 0);
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &len), 0) << strerror(errno);
    EXPECT_EQ((int)info.tcpi_sacked, system_max);
    // Holds whatever the system setting is: a short fixed queue would fail here.
    EXPECT_GT((int)info.tcpi_sacked, 10);
    close(server);
}

TEST_F(SocketTest, ServerSocketFailures)
{
    // An interface name that does not resolve.
    testing::internal::CaptureStderr();
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // network.
    EXPECT_EQ(make_server_socket(0, "no-such-host.invalid"), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_error_line(log), "gethostbyname failed") << log;

    // A port on which another socket listens.
    int first = make_server_socket(0, "127.0.0.1");
    ASSERT_GE(first, 0);
    testing::internal::CaptureStderr();
    // The first socket must still be open here, since it is what makes the address busy.
    EXPECT_EQ(make_server_socket(local_port(first), "127.0.0.1"), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: bind failed\n"), std::string::npos) << log;
    // Only the error number is compared, because its wording depends on the system.
    EXPECT_NE(log.find("System error " + std::to_string(EADDRINUSE) + ": "), std::string::npos)
        << log;
    close(first);
}

TEST_F(SocketTest, PortCanBeReopenedAtOnceAfterConnections)
{
    int server = make_server_socket(0, nullptr);
    ASSERT_GE(server, 0);
    int port = local_port(server);
    int client = tcpip_connect_to_server("127.0.0.1", port, nullptr);
    ASSERT_GE(client, 0);
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The server side closes first, so its end of the connection lingers.
    close(accepted);
    // Closing the client last completes the shutdown the server side began, which leaves the
    // server's end in TIME_WAIT on this port.
    close(server);
    close(client);

    // On Linux, binding a port with a connection in TIME_WAIT needs address reuse to be set on the
    // socket. Without it a restarted server would be refused its own port for a while.
    int again = make_server_socket(port, nullptr);
    EXPECT_GE(again, 0);
    EXPECT_EQ(local_port(again), port);
    close(again);
}

TEST_F(SocketTest, RefusedConnectReportsAddressThenServer)
{
    int port = free_loopback_port();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcpip_connect_to_server("127.0.0.1", port, nullptr), -1);
    std::string log = testing::internal::GetCapturedStderr();

    // The position found here is where the next search begins, which proves that the system error
    // follows the address line and is not from some earlier message.
    size_t failed = log.find("ERROR: connect to <127.0.0.1> failed\n");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("System error " + std::to_string(ECONNREFUSED) + ": ", failed),
              std::string::npos)
        << log;
    // The summary names server and port and has to come last, after the report for the single
    // address.
    EXPECT_EQ(last_error_line(log),
              "error connecting to server `127.0.0.1' at port `" + std::to_string(port) + "'");
}

TEST_F(SocketTest, ConnectToUnknownHostFails)
{
    testing::internal::CaptureStderr();
    // Port 13005 is never contacted, because the name lookup fails first; it only has to reappear
    // in the summary.
    EXPECT_EQ(tcpip_connect_to_server_with_port("no-such-host.invalid", 13005, 0, nullptr), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: gethostbyname failed\n"), std::string::npos) << log;
    EXPECT_EQ(last_error_line(log),
              "error connecting to server `no-such-host.invalid' at port `13005'");
}

TEST_F(SocketTest, ConnectBindsLocalPortAndInterface)
{
    int server = make_server_socket(0, "127.0.0.1");
    ASSERT_GE(server, 0);
    int port = local_port(server);
    // A local port picked beforehand, so that the client's binding can be compared with a known
    // number.
    int ours = free_loopback_port();

    int client = tcpip_connect_to_server_with_port("127.0.0.1", port, ours, "127.0.0.1");
    ASSERT_GE(client, 0);
    EXPECT_EQ(local_port(client), ours);
    struct sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    int accepted = accept(server, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_GE(accepted, 0);
    // Checks the binding from the other end as well: the server sees the connection coming from
    // the requested port.
    EXPECT_EQ(ntohs(peer.sin_port), ours);
    close(accepted);
    close(client);

    // The local port is taken by the listener itself.
    testing::internal::CaptureStderr();
    // The server is still listening, so asking for its port as the local one makes bind fail
    // before any connection is tried.
    EXPECT_EQ(tcpip_connect_to_server_with_port("127.0.0.1", port, port, nullptr), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: bind to local port " + std::to_string(port) + " failed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(last_error_line(log),
              "error connecting to server `127.0.0.1' at port `" + std::to_string(port) + "'");

    // A local interface that does not resolve.
    testing::internal::CaptureStderr();
    // The target is valid and listening, so the failure can only come from resolving the local
    // interface.
    EXPECT_EQ(tcpip_connect_to_server("127.0.0.1", port, "no-such-host.invalid"), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: gethostbyname failed\n"), std::string::npos) << log;
    close(server);
}

TEST_F(SocketTest, NonBlockingConnect)
{
    int server = make_server_socket(0, "127.0.0.1");
    ASSERT_GE(server, 0);
    // Starts at a value the call never reports, so a flag left unwritten fails the check for 0 or
    // 1 below.
    int pending = -1;
    int fd = tcpip_connect_nb_to_server("127.0.0.1", local_port(server), nullptr, &pending);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    ASSERT_TRUE(pending == 0 || pending == 1);
    // A value of 1 means the connection is still in progress. The socket becomes writable once the
    // attempt has ended, and the wait is limited to 5 seconds.
    if (pending) {
        struct pollfd p = {fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    // Writability alone does not mean success; SO_ERROR holds the outcome, with 0 for connected.
    // The -1 makes sure the value was really filled in.
    int err = -1;
    socklen_t len = sizeof(err);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
    int accepted = accept(server, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(fd);
    close(server);

    // Refused: either at once (logged, -1) or reported later through SO_ERROR.
    int port = free_loopback_port();
    pending = -1;
    testing::internal::CaptureStderr();
    fd = tcpip_connect_nb_to_server_with_port("127.0.0.1", port, 0, nullptr, &pending);
    std::string log = testing::internal::GetCapturedStderr();
    // Both outcomes are valid, as the kernel may refuse a loopback connection during the call or
    // just after it. The pending flag is 1 either way, so callers must test the descriptor first.
    if (fd == -1) {
        EXPECT_EQ(pending, 1);
        EXPECT_NE(log.find("ERROR: nonblocking connect to <127.0.0.1> failed\n"), std::string::npos)
            << log;
        EXPECT_EQ(last_error_line(log),
                  "error connecting to server `127.0.0.1' at port `" + std::to_string(port) + "'");
    } else {
        EXPECT_EQ(pending, 1);
        struct pollfd p = {fd, POLLOUT, 0};
        // A refused attempt also wakes the poll, and the reason is then read from SO_ERROR.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
        EXPECT_EQ(err, ECONNREFUSED);
        close(fd);
    }
}

TEST_F(SocketTest, SetBlockingTogglesOnlyWhenNeeded)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Step {
        int blocking;
        bool nonblocking_after;
    };
    // A new pipe is blocking, so the first step asks for the mode it already has. The rest switch
    // to non-blocking, repeat that, switch back and repeat again, covering both changes and both
    // no-ops.
    const Step steps[] = {{1, false}, {0, true}, {0, true}, {1, false}, {1, false}};
    for (const Step &s : steps) {
        // The remaining flags are recorded before the call, since changing the mode must not clear
        // any of them.
        int other_flags = fcntl(fds[0], F_GETFL) & ~O_NONBLOCK;
        EXPECT_EQ(socket_set_blocking(fds[0], s.blocking), 0);
        EXPECT_EQ(is_nonblocking(fds[0]), s.nonblocking_after);
        EXPECT_EQ(fcntl(fds[0], F_GETFL) & ~O_NONBLOCK, other_flags);
    }
    // Non-blocking for real: a read of an empty pipe does not wait.
    ASSERT_EQ(socket_set_blocking(fds[0], 0), 0);
    char c;
    // Cleared first so that the EAGAIN checked below can only come from this read. The write end
    // is still open, otherwise the read would return 0 for end of file.
    errno = 0;
    EXPECT_EQ(read(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);

    testing::internal::CaptureStderr();
    // Descriptor -1 is never open, so reading its flags fails with EBADF and no mode is changed.
    EXPECT_EQ(socket_set_blocking(-1, 1), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: cannot get flags for fd -1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("System error " + std::to_string(EBADF) + ": "), std::string::npos) << log;
}

TEST_F(SocketTest, AddressTexts)
{
    struct in_addr v4;
    inet_pton(AF_INET, "10.1.2.3", &v4);
    // The result belongs to the caller, which is why it is destroyed after each comparison.
    Octstr *os = gw_netaddr_to_octstr(AF_INET, &v4);
    EXPECT_EQ(str(os), "10.1.2.3");
    octstr_destroy(os);

    inet_pton(AF_INET, "255.255.255.255", &v4);
    os = gw_netaddr_to_octstr(AF_INET, &v4);
    EXPECT_EQ(str(os), "255.255.255.255");
    octstr_destroy(os);

    struct in6_addr v6;
    inet_pton(AF_INET6, "2001:db8::1", &v6);
    os = gw_netaddr_to_octstr(AF_INET6, &v6);
    EXPECT_EQ(str(os), "2001:db8::1");
    octstr_destroy(os);

    // Families other than IPv4 and IPv6, such as AF_UNIX here, give null instead of a text.
    EXPECT_EQ(gw_netaddr_to_octstr(AF_UNIX, &v4), nullptr);

    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    // A port is set to show that the text holds the address alone, without 4242.
    sa.sin_port = htons(4242);
    inet_pton(AF_INET, "192.168.0.17", &sa.sin_addr);
    os = socket_address_ip(sa);
    EXPECT_EQ(str(os), "192.168.0.17");
    octstr_destroy(os);
}

TEST_F(SocketTest, OfficialNameAndAddress)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // Copied into std::string and not destroyed, because the module keeps ownership of these
    // records.
    std::string name = str(get_official_name());
    std::string ip = str(get_official_ip());
    struct in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;

    struct hostent *h = gethostbyname(u.nodename);
    if (h != nullptr && h->h_addrtype == AF_INET) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof(buf));
        EXPECT_EQ(name, h->h_name);
        EXPECT_EQ(ip, buf);
    } else {
        EXPECT_EQ(name, u.nodename);
        EXPECT_EQ(ip, "127.0.0.1");
    }
    // The module keeps its own strings: the same records on every call.
    EXPECT_EQ(get_official_name(), get_official_name());
    // Compares pointers, not texts: a new copy per call would fail even with equal content.
    EXPECT_EQ(get_official_ip(), get_official_ip());
}

// Uses no fixture: each child process calls basekit_init itself, so the state under test starts
// fresh there.
TEST(SocketDeathTest, OfficialNameLifecycle)
{
    // Matches the prefix of a panic line: date, time, two bracketed numbers of which the second
    // may be negative, then the source position with any line number.
    const std::string place = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\[[0-9]+\\] \\[-?[0-9]+\\] "
                              "PANIC: basekit/socket\\.cpp:[0-9]+: ";
    // basekit_init has already set the name, so a second setup without a shutdown between them
    // must panic.
    EXPECT_EXIT(
        {
            basekit_init();
            setup_official_name();
        },
        testing::ExitedWithCode(1),
        place + re_literal("setup_official_name: Assertion `official_name == NULL' failed."));
    // Shutdown resets the name to null, and reading it afterwards panics rather than returning
    // null to the caller.
    EXPECT_EXIT(
        {
            basekit_init();
            socket_shutdown();
            get_official_name();
        },
        testing::ExitedWithCode(1),
        place + re_literal("get_official_name: Assertion `official_name != NULL' failed."));
    // The address has its own assertion, so it is checked in a separate child; the first panic
    // would hide a second one.
    EXPECT_EXIT(
        {
            basekit_init();
            socket_shutdown();
            get_official_ip();
        },
        testing::ExitedWithCode(1),
        place + re_literal("get_official_ip: Assertion `official_ip != NULL' failed."));
}
