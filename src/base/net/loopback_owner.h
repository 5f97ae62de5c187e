// Whose is the server of a loopback connection? A port named in a stale announcement file
// may since have been taken by another local user's program, also through a listener on
// 0.0.0.0 or a dual-stack "::". Before anything is sent, the server's end of this very
// connection (local 127.0.0.1:<server port>, remote 127.0.0.1:<client port>; in an IPv6 table
// as ::ffff:127.0.0.1) is looked up in the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6 of this network namespace) and must belong to this program's user.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::net {

// Ok when the server end of the loopback connection from clientPort to serverPort belongs to
// the effective user of this program; an error when it belongs to someone else or cannot be
// found.
Status checkLoopbackServerOwner(int serverPort, int clientPort);

// The same over socket tables given as texts (tests); tcp6 may be empty.
Status checkLoopbackServerOwnerIn(const std::string& tcp, const std::string& tcp6, int serverPort, int clientPort,
                                  unsigned uid);

}  // namespace quarnel::net
