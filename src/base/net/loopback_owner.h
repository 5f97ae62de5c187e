// Whose is the server of a loopback connection? A port named in a stale announcement file
// may since have been taken by another local user's program, also through a listener on
// 0.0.0.0 or a dual-stack "::". Before anything is sent, the server's end of this very
// connection (local 127.0.0.1:<server port>, remote 127.0.0.1:<client port>; on a dual-stack
// listener ::ffff:127.0.0.1) is asked of the kernel and must belong to this program's user.
#pragma once

#include "base/error.h"

namespace quarnel::net {

// Ok when the server end of the loopback connection from clientPort to serverPort belongs to
// the effective user of this program; an error when it belongs to someone else or cannot be
// found.
Status checkLoopbackServerOwner(int serverPort, int clientPort);

}  // namespace quarnel::net
