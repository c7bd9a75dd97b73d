// The platform's own: the addresses of a TCP target, resolved alike by the
// POSIX and the Windows connections.
#ifndef TAILSUM_TCP_TARGET_H
#define TAILSUM_TCP_TARGET_H

#include "platform/connection.h"

struct addrinfo;

// getaddrinfo for the target's host and port, stream sockets over TCP of
// any address family: 0 or the EAI_ code, and the addresses (to be freed
// with freeaddrinfo). On Windows, Winsock must be started first.
int resolve_tcp_target(const TargetName& name, struct addrinfo** addresses);

#endif
