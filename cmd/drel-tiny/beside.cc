/*
 * Runs a tunnel with a side task and returns once both have ended.
 */
#include "cmd/drel-tiny/beside.h"

namespace drel::cli {

Awaitable<Error> forwardBeside(const ForwardFn& forward, std::string addr, Options options,
                               std::function<Awaitable<void>(Signal ended)> side) {
  // Keeps a cancelled co_await from throwing here, which would skip the signal and the join below.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Executor ex = co_await asio::this_coro::executor;
  Signal ended(ex);
  TaskGroup beside(ex);
  beside.spawn(side(ended));
  Error err = co_await forward(std::move(addr), std::move(options));
  ended.set();
  co_await beside.join();
  co_return err;
}

}  // namespace drel::cli
