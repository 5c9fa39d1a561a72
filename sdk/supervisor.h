#pragma once
// The supervisor: one session after another, with jittered back-off, until
// the caller stops the tunnel or it fails for good.

#include <memory>

#include "sdk/tunnel.h"

namespace drel {

// Keeps the tunnel online until the caller stops it (Tunnel::ask), when it
// returns ErrClosed, or a permanent error comes, which it returns. Runs as
// a coroutine of its own on the tunnel's executor; every wait of its own
// and of its sessions ends at a stop.
Awaitable<Error> supervise(std::shared_ptr<Tunnel> t);

// The delay before the next attempt: uniformly random in [unit, unit +
// base), at most 15 units, unless a ServerError asks for longer.
Duration retryDelay(Duration base, const Error& err, Duration unit = 1s);

}  // namespace drel
