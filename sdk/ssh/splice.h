#pragma once
// Joins a channel to a socket: the data path of a forwarded connection.
//
// Data from the peer goes to the socket from the packet it came in, the
// moment the socket takes it; only what the socket cannot take yet waits in
// the channel (within the window we granted). Data from the socket is read
// straight into the packet being built, in the channel's turn on the
// connection. Neither direction holds a buffer of its own, and an idle
// connection holds none at all. The bytes each way are added to the
// connection's counters (counters.h).
//
// Each direction ends as TCP's does. The peer's EOF becomes the end of
// stream for the socket (shutdown for writing) once everything before it
// was written, and the socket's own end of stream becomes EOF for the
// peer; the other direction goes on meanwhile. The splice returns when both
// directions have ended, and at once when either fails, the peer closes
// the channel, or the connection ends (what the peer sent before its CLOSE
// is still written first).

#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

// Moves bytes both ways until both directions have ended, or one failed.
// The caller closes the channel and the socket when it returns.
Awaitable<void> splice(Channel& ch, Socket& sock);

}  // namespace drel::ssh
