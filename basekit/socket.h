// Sockets: the system's only door to the network, IPv4 TCP over the BSD
// socket calls: listening sockets, blocking and non-blocking connects, the
// blocking mode of a descriptor, addresses as text, and this host's official
// name and address.
//
// Host and interface arguments are host names or dotted addresses in text;
// an interface of "*" (exactly) or null means any interface. Every name is
// resolved through gw_gethostbyname, so no call takes a lock.
//
// Ownership: descriptors returned here belong to the caller, who closes
// them. The official name and address belong to the module (set by
// setup_official_name, released by socket_shutdown).
//
// Thread safety: every operation may be called from any thread; the official
// name and address are written only during library start-up and shutdown.
#ifndef BASEKIT_SOCKET_H
#define BASEKIT_SOCKET_H

#include <netinet/in.h>

#include "basekit/octstr.h"

// Opens a blocking TCP socket listening on `port` (backlog: the system's
// maximum, net.core.somaxconn or SOMAXCONN; address reuse on) on
// `interface_name`, or on every interface when it is null or "*".
// Returns the descriptor, or -1 after an error line.
int make_server_socket(int port, const char *interface_name);

// Connects to `hostname`:`port`, trying the host's addresses in order, and
// waits as long as the platform's connect does. With `our_port` > 0 or an
// interface other than null/"*" the socket is first bound to that local
// port and interface. Returns a blocking connected descriptor, or -1 after
// error lines ending in "error connecting to server `%s' at port `%d'".
// REQUIRES: hostname != NULL.
int tcpip_connect_to_server_with_port(const char *hostname, int port, int our_port,
                                      const char *source_addr);
// The same with no local port (0).
int tcpip_connect_to_server(const char *hostname, int port, const char *source_addr);

// Starts a non-blocking connect as tcpip_connect_to_server_with_port does.
// Returns a non-blocking descriptor with *in_progress 0 when the connect
// completed at once, or 1 when it is still pending (the caller waits for
// writability and checks SO_ERROR); -1 on failure (*in_progress then 1).
// REQUIRES: hostname != NULL, in_progress != NULL.
int tcpip_connect_nb_to_server_with_port(const char *hostname, int port, int our_port,
                                         const char *source_addr, int *in_progress);
// The same with no local port (0).
int tcpip_connect_nb_to_server(const char *hostname, int port, const char *source_addr,
                               int *in_progress);

// Puts `fd` into blocking (`blocking` != 0) or non-blocking mode; flags are
// written only when they change. Returns 0, or -1 after an error line.
int socket_set_blocking(int fd, int blocking);

// New text form of the address at `src`: dotted quad for AF_INET, the
// usual text for AF_INET6, null for any other family. REQUIRES: src != NULL.
Octstr *gw_netaddr_to_octstr(int af, const void *src);
// New dotted-quad text of the address part of `addr`.
Octstr *socket_address_ip(struct sockaddr_in addr);

// Library initialisation: learns this host's official name and address
// (falling back to the node name and "127.0.0.1" after an error line when
// the node name does not resolve). Panics if already set or uname fails.
void setup_official_name(void);
// Library shutdown: releases the official name and address.
void socket_shutdown(void);
// The official name / address, owned by the module. Panics before
// setup_official_name or after socket_shutdown.
Octstr *get_official_name(void);
Octstr *get_official_ip(void);

#endif
