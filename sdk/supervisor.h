#pragma once
// The supervisor: one session after another, with jittered back-off, until
// the tunnel is closed or fails for good.

#include <memory>

#include "sdk/tunnel.h"

namespace drel {

// Runs the tunnel until the supervisor's scope ends, the tunnel is closed
// or a permanent error comes; always ends with Tunnel::finish.
Awaitable<void> supervise(std::shared_ptr<Tunnel> t, Scope scope);

// The delay before the next attempt: uniformly random in [unit, unit +
// base), at most 15 units, unless a ServerError asks for longer.
Duration retryDelay(Duration base, const Error& err, Duration unit = 1s);

}  // namespace drel
