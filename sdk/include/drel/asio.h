#pragma once
// Forward on the caller's own Asio executor (standalone Asio, C++20
// coroutines): a tunnel is a coroutine of the caller's event loop; several
// can share one thread, or a pool of threads.
//
//   asio::io_context io;
//   asio::co_spawn(io, drel::ForwardAsync("127.0.0.1:8080", options),
//                  [](std::exception_ptr, drel::Error err) { ... });
//   io.run();
//
// The header brings what that takes: asio::co_spawn and asio::io_context,
// beside asio::awaitable.
//
// Code that includes this header compiles Asio's templates itself, so it
// must make Asio's allocation choices as the library does: the CMake
// package's targets and the pkg-config file carry the definitions
// (ASIO_DISABLE_STD_ALIGNED_ALLOC, ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8),
// and ASIO_HAS_CO_AWAIT=1, without which Asio hides its coroutines from
// clang with libstdc++.

#include <drel/drel.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>

namespace drel {

// Forward, as a coroutine on the awaiting coroutine's executor. The tunnel
// runs on a strand of that executor, so any number of threads may run it.
// It ends for good on a permanent error, which it returns, or when the
// awaiting coroutine is cancelled:
//   - a terminal cancellation (what a lost `||` delivers) or a partial one
//     ends it at once;
//   - a total cancellation closes it gracefully: public connections that
//     arrive from then on are refused, the open ones have a while to end
//     (10 s), and a last keepalive exchange with the node ends the session.
// Either way it returns once everything of the tunnel has ended: success,
// or, when the tunnel had not come up yet and the cancellation was
// terminal, "drel: context canceled" (with the last attempt's error, if
// there was one).
//
// Asio lets a coroutine's terminal cancellation through and filters the
// others out unless the coroutine asks for them: to close a tunnel
// gracefully, await ForwardAsync in a coroutine that has called
// `co_await asio::this_coro::reset_cancellation_state(
// asio::enable_total_cancellation())`, and emit a total cancellation to it.
asio::awaitable<Error> ForwardAsync(std::string addr, Options options);

}  // namespace drel
