#pragma once
// The pipe that joins one public connection to the local service: the
// dial, then the splice (ssh/splice.h) until both directions have ended.
// The session starts one for every forwarded connection, in its task
// group.

#include <functional>
#include <memory>

#include "sdk/base/loop.h"
#include "sdk/ssh/remote_forward.h"
#include "sdk/tunnel.h"

namespace drel {

// Dials the local service at the tunnel's address ("host:port", or
// "unix://" and a path) and splices the forwarded connection to it until
// either side ends; then closes both and runs `release` once. A service
// that cannot be reached is reported as "local_error", and the forwarded
// connection closed; a dial that the tunnel abandons (its coroutine is
// cancelled) is not.
Awaitable<void> pipe(std::shared_ptr<Tunnel> t, ssh::Forwarded f, std::function<void()> release);

}  // namespace drel
