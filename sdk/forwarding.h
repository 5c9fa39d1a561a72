#pragma once
// The tunnel from start to end: forward, behind Forward and ForwardAsync.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/loop.h"
#include "sdk/tunnel.h"

namespace drel {

// Runs a tunnel to the local service at `addr` on the current executor,
// until it fails for good or the coroutine is cancelled (total: the
// graceful close; terminal or partial: the end at once), and then until
// everything it started has ended and its last event has been delivered.
// Returns success after a cancellation, unless it was terminal and came
// before the tunnel was ever up: then "drel: " and `stopReason` (absent:
// "context canceled"), with the last attempt's error if there was one.
// Options::ConnectTimeout bounds the wait for the first time up.
Awaitable<Error> forward(std::string addr, Options options, TunnelTuning tuning,
                         std::shared_ptr<const Error> stopReason = nullptr);
// Forward with time settings of the caller's (tests).
Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning);

}  // namespace drel
