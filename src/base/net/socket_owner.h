// Who holds a loopback TCP socket: the user that owns either end of a connection (asked of the
// kernel for that one socket), and whether a listening socket, found in the kernel's socket
// table, belongs to a given process group. Local servers use it to serve only the current user's programs and
// to talk only to the backend they started.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "base/error.h"

namespace quarnel::net {

// The user owning the TCP socket whose own address and port are `own` and whose peer's are
// `peer` (both IPv4 or both IPv6), asked of the kernel for that one socket. A socket that is
// not there, only listens or waits out its close fails with the code "ENOENT".
Result<uid_t> TcpSocketOwner(const sockaddr_storage& own, const sockaddr_storage& peer);

// The user owning the socket whose own address is the local end of `fd` and whose peer is
// its remote end (the server end of an accepted connection).
Result<uid_t> ServerEndOwner(int fd);
// The user owning the other end of the accepted connection `fd` (the client's socket: its
// own address is our peer's address). Fails when the client end is not in this machine's
// tables (a connection from elsewhere, or one already closed).
Result<uid_t> ClientEndOwner(int fd);
// True when the client end of `fd` belongs to the user this program runs as.
bool PeerIsCurrentUser(int fd);

// The inode of the socket listening on 127.0.0.1:port; 0 when none listens there.
Result<uint64_t> ListeningInodeIPv4Loopback(int port);
// True when a process of the process group `pgid` holds the socket with that inode.
bool ProcessGroupHoldsSocket(pid_t pgid, uint64_t inode);

}  // namespace quarnel::net
