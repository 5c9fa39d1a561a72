#pragma once
// The consumer side of a tunnel: Forward, and the pipe that joins each
// public connection to the local service.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/loop.h"
#include "sdk/ssh/remote_forward.h"
#include "sdk/tunnel.h"

namespace drel {

// Forward with time settings of the caller's (tests).
Awaitable<Error> forward(Scope scope, std::string addr, Options options, TunnelTuning tuning);
// The blocking form of the same, on a loop of its own on this thread.
Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning);

// Dials the local service at `addr` ("host:port", or "unix://" and a path)
// and splices the forwarded connection to it until either side ends; then
// closes both and runs `release` once. A service that cannot be reached is
// reported as "local_error", and the forwarded connection closed.
Awaitable<void> pipe(std::shared_ptr<Tunnel> t, ssh::Forwarded f, std::function<void()> release);

}  // namespace drel
