#pragma once
// The tunnel as the run command runs it, and tasks beside it on the same
// loop (the metrics endpoint, the status ticker): each is started with the
// tunnel and ends after it.

#include <drel/asio.h>
#include <drel/drel.h>

#include <functional>
#include <string>

#include "sdk/base/loop.h"

namespace drel::cli {

// The library's entry point, ForwardAsync, or a stand-in in tests: the
// tunnel to the address, as a coroutine.
using ForwardFn = std::function<asio::awaitable<Error>(std::string addr, Options options)>;

// `forward(addr, options)` with `side` running beside the tunnel on the
// same loop: `side` is told by the signal it is given once the tunnel has
// ended (a signal, which a tunnel that ends at once cannot outrun), and is
// waited for before this returns the tunnel's outcome.
asio::awaitable<Error> forwardBeside(const ForwardFn& forward, std::string addr, Options options,
                                     std::function<asio::awaitable<void>(Signal ended)> side);

}  // namespace drel::cli
