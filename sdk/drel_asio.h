#pragma once
// Forward on the caller's own Asio executor (standalone Asio, C++20
// coroutines): a tunnel is a coroutine of the caller's event loop, and
// several can run on one thread.
//
//   asio::io_context io;
//   auto [scope, cancel] = drel::Scope::root().withCancel();
//   asio::co_spawn(io, drel::ForwardAsync(scope, "127.0.0.1:8080", options),
//                  [](std::exception_ptr, drel::Error err) { ... });
//   io.run();
//
// Code that includes this header must see Asio configured as the library
// was: the CMake package and the pkg-config file give the definitions
// (ASIO_DISABLE_STD_ALIGNED_ALLOC, ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8).

#include <asio/awaitable.hpp>
#include <string>

#include "sdk/drel.h"

namespace drel {

// Forward, as a coroutine on the awaiting coroutine's executor. It ends as
// Forward does: when the scope ends, the tunnel is closed or it fails for
// good. Cancelling the awaiting coroutine (a lost `||`, say) ends the
// tunnel the same way as the end of the scope; the coroutine then completes
// once the tunnel has wound down. OnEvent runs on that executor.
asio::awaitable<Error> ForwardAsync(Scope scope, std::string addr, Options options);

}  // namespace drel
