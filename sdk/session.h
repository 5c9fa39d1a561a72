#pragma once
// One attempt of a tunnel to be online: connect call, SSH connection,
// keepalive, remote forward, node events, and a pipe to the local service
// for every forwarded connection, until the connection ends. Also the
// failure machinery that the session's helpers share, and the graceful
// close.

#include <memory>
#include <utility>

#include "sdk/tunnel.h"

namespace drel {

// Whether the tunnel came up in this attempt (its remote forward
// succeeded), and why the attempt ended (always an error). Runs on the
// supervisor's coroutine. A stop of the caller's (Tunnel::ask) abandons
// the connect call and the dial (the session then ends with ErrClosed);
// once it serves, the session answers with the graceful close or the end
// at once. When it returns, every helper of the session has ended, and so
// has every connection it carried.
Awaitable<std::pair<bool, Error>> session(std::shared_ptr<Tunnel> t);

}  // namespace drel
