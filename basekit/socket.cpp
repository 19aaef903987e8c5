// Sockets: IPv4 TCP listening, connecting, descriptor modes, address texts
// and the host's official name.
#include "basekit/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/protected.h"

namespace {

// Set once by setup_official_name, released by socket_shutdown.
Octstr *official_name = nullptr;
// Set and cleared together with official_name: setup_official_name fills both from the same
// source, and socket_shutdown returns both to null.
Octstr *official_ip = nullptr;

bool is_any_interface(const char *interface_name)
{
    return interface_name == nullptr || strcmp(interface_name, "*") == 0;
}

// Copies the first address of a resolved IPv4 host entry into `addr`.
// Returns false when the entry holds no IPv4 address.
bool first_address(const struct hostent *ent, struct in_addr *addr)
{
    // Family and length are checked first because the copy below takes exactly sizeof(struct
    // in_addr) bytes; a null first entry means an empty address list.
    if (ent->h_addrtype != AF_INET || ent->h_length != (int)sizeof(struct in_addr) ||
        ent->h_addr_list == nullptr || ent->h_addr_list[0] == nullptr)
        return false;
    // The resolver's bytes are already in network order, so they go in without htonl.
    memcpy(addr, ent->h_addr_list[0], sizeof(*addr));
    return true;
}

// Resolves `name` and stores its first IPv4 address in `addr`; on success
// the resolver buffer has been released already. Returns false otherwise.
bool resolve_first(const char *name, struct in_addr *addr)
{
    struct hostent ent;
    char *buff = nullptr;
    if (gw_gethostbyname(&ent, name, &buff) != 0)
        return false;
    // The address is copied out before the buffer is released, because the host entry may point
    // into it.
    bool ok = first_address(&ent, addr);
    gw_free(buff);
    return ok;
}

// Dotted-quad text of an IPv4 address into `buf` (INET_ADDRSTRLEN bytes).
const char *dotted(const struct in_addr *addr, char *buf)
{
    if (inet_ntop(AF_INET, addr, buf, INET_ADDRSTRLEN) == nullptr)
        strcpy(buf, "0.0.0.0");
    return buf;
}

// Binds `s` to the local port and interface when either is asked for.
// Returns 0 (also when nothing was to be done), or -1 after an error line.
int bind_local(int s, int our_port, const char *source_addr)
{
    // Without a binding here the kernel picks the local address and port during connect. A named
    // interface with our_port 0 does go on, and binding to port 0 lets the kernel choose a free
    // port on that interface.
    if (our_port <= 0 && is_any_interface(source_addr))
        return 0;

    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)(our_port > 0 ? our_port : 0));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!is_any_interface(source_addr) && !resolve_first(source_addr, &local.sin_addr)) {
        log_error(errno, "gethostbyname failed");
        return -1;
    }

    // Address reuse must be on before bind to have an effect; it lets a fixed local port be bound
    // while older connections on it linger in TIME_WAIT.
    int reuse = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1) {
        log_error(errno, "setsockopt failed before bind");
        return -1;
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) == -1) {
        log_error(errno, "bind to local port %d failed", our_port);
        return -1;
    }
    return 0;
}

// The connect of both forms. With `nonblocking` the socket is switched to
// non-blocking mode after the local binding and a pending connect counts
// as success.
int connect_to_server(const char *hostname, int port, int our_port, const char *source_addr,
                      bool nonblocking, int *in_progress)
{
    struct hostent ent;
    // Declared ahead of the first goto, since C++ forbids jumping over an initialised variable
    // into its scope. It starts as null because the error exit passes it to gw_free even when no
    // lookup was made.
    char *buff = nullptr;
    int s = socket(PF_INET, SOCK_STREAM, 0);

    if (s == -1) {
        log_error(errno, "Couldn't create new socket.");
        goto error;
    }
    if (gw_gethostbyname(&ent, hostname, &buff) == -1) {
        log_error(errno, "gethostbyname failed");
        goto error;
    }
    // Binding has to come before connect, which would otherwise give the socket a local address of
    // the kernel's choice.
    if (bind_local(s, our_port, source_addr) == -1)
        goto error;
    if (nonblocking) {
        // The current flags are read first so that setting O_NONBLOCK keeps the others. This must
        // precede connect, or the call would wait for the peer.
        int flags = fcntl(s, F_GETFL, 0);
        if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) {
            log_error(errno, "cannot set flags for fd %d", s);
            goto error;
        }
    }

    // A host entry of another family skips the loop and falls through to the error exit.
    if (ent.h_addrtype == AF_INET && ent.h_length == (int)sizeof(struct in_addr)) {
        for (char **a = ent.h_addr_list; a != nullptr && *a != nullptr; ++a) {
            struct sockaddr_in addr;
            char text[INET_ADDRSTRLEN];
            memset(&addr, 0, sizeof(addr));
            addr.sin_family = AF_INET;
            addr.sin_port = htons((uint16_t)port);
            memcpy(&addr.sin_addr, *a, sizeof(addr.sin_addr));
            dotted(&addr.sin_addr, text);

            log_debug("basekit.socket", 0,
                      nonblocking ? "Connecting nonblocking to <%s>" : "Connecting to <%s>", text);
            int rc = connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
            if (rc == 0) {
                // In the blocking form in_progress is null, so it may be written only under this
                // test.
                if (nonblocking)
                    *in_progress = 0;
                gw_free(buff);
                return s;
            }
            // A pending connect ends the search: with two addresses and the first one pending, the
            // second is not tried, even if the first fails later. The caller's flag keeps the 1 it
            // was given beforehand.
            if (nonblocking && errno == EINPROGRESS) {
                gw_free(buff);
                return s;
            }
            log_error(errno,
                      nonblocking ? "nonblocking connect to <%s> failed" : "connect to <%s> failed",
                      text);
        }
    }

// Reached by goto and also by running out of addresses. The causes have been logged by then, so
// this line carries error number 0; s is still -1 if the socket call itself failed.
error:
    log_error(0, "error connecting to server `%s' at port `%d'", hostname, port);
    if (s >= 0)
        close(s);
    gw_free(buff);
    return -1;
}

// The longest listen queue the system allows: the kernel caps a larger
// backlog at net.core.somaxconn, which may be above SOMAXCONN; read it, so
// that a burst of connecting front-ends waits in the queue instead of
// being refused.
int system_listen_backlog(void)
{
    // SOMAXCONN is the floor and also the answer when the file cannot be opened or parsed. With a
    // SOMAXCONN of 128, a file value of 4096 gives 4096, while 64 still gives 128 and the kernel
    // applies its own cap.
    int backlog = SOMAXCONN;
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
    if (f != nullptr) {
        int value = 0;
        if (fscanf(f, "%d", &value) == 1 && value > backlog)
            backlog = value;
        fclose(f);
    }
    return backlog;
}

} // namespace

int make_server_socket(int port, const char *interface_name)
{
    int s = socket(PF_INET, SOCK_STREAM, 0);
    if (s == -1) {
        log_error(errno, "socket failed");
        return -1;
    }

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // The cast keeps 16 bits, so callers must pass a port from 0 to 65535.
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // INADDR_ANY stays in place unless an interface is named, in which case resolve_first
    // overwrites it.
    if (!is_any_interface(interface_name) && !resolve_first(interface_name, &addr.sin_addr)) {
        log_error(errno, "gethostbyname failed");
        close(s);
        return -1;
    }

    // Set before bind, so that a restarted server can take its port again while old connections
    // are in TIME_WAIT.
    int reuse = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1) {
        log_error(errno, "setsockopt failed for server address");
        close(s);
        return -1;
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
        log_error(errno, "bind failed");
        close(s);
        return -1;
    }
    if (listen(s, system_listen_backlog()) == -1) {
        log_error(errno, "listen failed");
        close(s);
        return -1;
    }
    return s;
}

int tcpip_connect_to_server_with_port(const char *hostname, int port, int our_port,
                                      const char *source_addr)
{
    gw_assert(hostname != NULL);
    return connect_to_server(hostname, port, our_port, source_addr, false, nullptr);
}

int tcpip_connect_to_server(const char *hostname, int port, const char *source_addr)
{
    return tcpip_connect_to_server_with_port(hostname, port, 0, source_addr);
}

int tcpip_connect_nb_to_server_with_port(const char *hostname, int port, int our_port,
                                         const char *source_addr, int *in_progress)
{
    gw_assert(hostname != NULL);
    gw_assert(in_progress != NULL);
    *in_progress = 1;
    // The flag already reads 1, so the shared connect only writes 0 when the connection completes
    // at once. Failure leaves 1 as well, so the caller must check the descriptor before the flag.
    return connect_to_server(hostname, port, our_port, source_addr, true, in_progress);
}

int tcpip_connect_nb_to_server(const char *hostname, int port, const char *source_addr,
                               int *in_progress)
{
    return tcpip_connect_nb_to_server_with_port(hostname, port, 0, source_addr, in_progress);
}

int socket_set_blocking(int fd, int blocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        log_error(errno, "cannot get flags for fd %d", fd);
        return -1;
    }
    // Only the O_NONBLOCK bit changes: O_RDWR | O_NONBLOCK with blocking set becomes O_RDWR, and
    // asking again finds no difference and skips the write.
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) == -1) {
        log_error(errno, "cannot set flags for fd %d", fd);
        return -1;
    }
    return 0;
}

Octstr *gw_netaddr_to_octstr(int af, const void *src)
{
    gw_assert(src != NULL);
    // Large enough for the longest IPv6 text, 45 characters and a terminator; the IPv4 case needs
    // only 16 bytes of it.
    char buf[46];
    switch (af) {
    case AF_INET:
        if (inet_ntop(AF_INET, src, buf, 16) == nullptr)
            return nullptr;
        return octstr_create(buf);
    case AF_INET6:
        if (inet_ntop(AF_INET6, src, buf, sizeof(buf)) == nullptr)
            return nullptr;
        return octstr_create(buf);
    default:
        return nullptr;
    }
}

Octstr *socket_address_ip(struct sockaddr_in addr)
{
    return gw_netaddr_to_octstr(AF_INET, &addr.sin_addr);
}

void setup_official_name(void)
{
    gw_assert(official_name == NULL);

    struct utsname u;
    if (uname(&u) == -1)
        log_panic(0, "uname failed - can't happen, unless Zaverin is buggy.");

    struct hostent ent;
    char *buff = nullptr;
    struct in_addr addr;
    // A name that resolves without an IPv4 address takes the fallback too, so the name and address
    // are never a mix of both sources.
    if (gw_gethostbyname(&ent, u.nodename, &buff) == 0 && first_address(&ent, &addr)) {
        char text[INET_ADDRSTRLEN];
        // This is the resolver's official name, which may differ from the node name, for example a
        // full domain name for a short one. It is read before the buffer is released below.
        official_name = octstr_create(ent.h_name);
        official_ip = octstr_create(dotted(&addr, text));
    } else {
        log_error(0, "Can't find out official hostname for this host, using `%s' instead.",
                  u.nodename);
        official_name = octstr_create(u.nodename);
        official_ip = octstr_create("127.0.0.1");
    }
    // Released after both branches, since the lookup may have succeeded and only the address check
    // failed.
    gw_free(buff);
}

void socket_shutdown(void)
{
    // Clearing the pointers makes the getters' assertions fire after shutdown and lets
    // setup_official_name run again.
    octstr_destroy(official_name);
    official_name = nullptr;
    octstr_destroy(official_ip);
    official_ip = nullptr;
}

Octstr *get_official_name(void)
{
    // The caller gets the module's own object, not a copy, so it must not destroy it or keep it
    // past socket_shutdown.
    gw_assert(official_name != NULL);
    return official_name;
}

Octstr *get_official_ip(void)
{
    gw_assert(official_ip != NULL);
    return official_ip;
}
