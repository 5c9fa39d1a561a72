#pragma once
// Joins a channel to a socket: the data path of a forwarded connection.
//
// Data from the peer goes to the socket from the packet it came in, the
// moment the socket takes it; only what the socket cannot take yet waits in
// the channel (within the window we granted). Data from the socket is read
// straight into the packet being built, once the channel may send. Neither
// direction holds a buffer of its own, and an idle connection holds none at
// all. The bytes each way are added to the connection's counters
// (counters.h).

#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

// Moves bytes both ways until either direction ends: the peer's EOF or
// CLOSE, the socket's end of stream or an error, the connection's end.
// There is no half-close: the caller closes both when it returns.
Awaitable<void> splice(Channel& ch, Socket& sock);

}  // namespace drel::ssh
