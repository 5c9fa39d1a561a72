// The tunnel from start to end: forward, and its two faces, the blocking
// Forward and ForwardAsync.

#include "sdk/forwarding.h"

#include <drel/asio.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "sdk/base/text.h"
#include "sdk/supervisor.h"

namespace drel {

namespace {

// Starts the tunnel's coroutine on its strand, and completes with what it
// returned. The caller's cancellation reaches the tunnel on the strand,
// whatever thread it comes on: a cancellation signal of the tunnel's own
// is emitted there.
struct StartOnStrand {
  Executor strand;
  std::string addr;
  Options options;

  template <class Handler>
  void operator()(Handler handler) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand = strand, cancel](asio::cancellation_type type) {
        asio::post(strand, [cancel, type] { cancel->emit(type); });
      });
    }
    // Taken before the handler moves into the completion below.
    const auto caller = asio::get_associated_executor(handler);
    TunnelTuning tuning;
    asio::co_spawn(
        strand, forward(std::move(addr), std::move(options), std::move(tuning)),
        asio::bind_cancellation_slot(cancel->slot(), [cancel, caller, h = std::move(handler)](
                                                         std::exception_ptr e, Error err) mutable {
          // The caller's slot is the caller's: let go of it there.
          asio::dispatch(caller, [h = std::move(h), e, err = std::move(err)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(e ? Error::make("drel: the tunnel ended abnormally") : std::move(err));
          });
        }));
  }
};

// A start-up failure with the last attempt's error added.
Error startError(const Tunnel& t, Error e) {
  if (!t.lastError()) return e;
  return errorf("%w (last attempt: %w)", {e, t.lastError()});
}

}  // namespace

Awaitable<Error> forward(std::string addr, Options options, TunnelTuning tuning,
                         std::shared_ptr<const Error> stopReason) {
  // The caller's cancellation ends the wait below, and this coroutine goes
  // on: it asks the tunnel to stop and waits for it to wind down.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  if (Error e = checkOptions(options)) co_return e;
  auto figures = TunnelFigures::attach(options.Stats);
  if (!figures.ok()) co_return figures.error();
  if (options.MaxConnections > 0) {
    tuning.ssh.maxChannels = static_cast<std::size_t>(options.MaxConnections);
  }
  if (options.MaxBufferedBytes > 0) {
    tuning.ssh.maxBuffered = static_cast<std::size_t>(options.MaxBufferedBytes);
  }
  const Duration timeout = options.ConnectTimeout;
  const Executor ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(ex, std::move(options), std::move(addr), std::move(tuning),
                                    std::move(*figures));

  Signal ended(ex);
  auto final = std::make_shared<Error>();
  asio::co_spawn(ex, supervise(t), [ended, final](std::exception_ptr e, Error err) mutable {
    *final = e ? Error::make("drel: the tunnel ended abnormally") : err;
    ended.set();
  });
  // A tunnel that has not come up within the connect time-out is ended at
  // once.
  asio::steady_timer startUp(ex, after(timeout));
  Signal startUpOver(ex);
  auto gaveUp = std::make_shared<bool>(false);
  if (timeout > Duration::zero()) {
    startUp.async_wait([t, gaveUp, startUpOver](const asio::error_code& ec) mutable {
      if (!ec && !t->everUp()) {
        *gaveUp = true;
        t->ask(StopRequest::Now);
      }
      startUpOver.set();
    });
  } else {
    startUpOver.set();
  }
  // The one place where the caller's cancellation, of whatever type and
  // however often it comes, becomes the tunnel's stop request.
  while (!ended.isSet()) {
    co_await ended.wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    t->ask(stopRequestFor(cs.cancelled()));
    cs.clear();
  }
  startUp.cancel();
  co_await startUpOver.waitThrough();
  co_await t->events.finish();

  if (*gaveUp) {
    co_return startError(
        *t, errorf("drel: tunnel did not come up within %s: %w", {timeout, ErrDeadlineExceeded()}));
  }
  if (t->stopRequest() == StopRequest::Now && !t->everUp()) {
    const Error why = stopReason && *stopReason ? *stopReason : ErrCanceled();
    co_return startError(*t, errorf("drel: %w", {why}));
  }
  // A stop ends the supervisor with ErrClosed, also one that came before
  // it began.
  if (t->stopRequest() != StopRequest::None || final->is(ErrClosed())) co_return Error{};
  co_return *final;
}

asio::awaitable<Error> ForwardAsync(std::string addr, Options options) {
  // A strand of the caller's executor: whatever threads run it, the
  // tunnel's coroutines run one at a time.
  const Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named: GCC 12 destroys an aggregate made inside a co_await's expression
  // twice.
  StartOnStrand start{strand, std::move(addr), std::move(options)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
      std::move(start), asio::use_awaitable);
}

Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning) {
  asio::io_context io(1);
  asio::cancellation_signal stop;
  auto reason = std::make_shared<Error>();
  // The scope's deadline, if it has one, ends the scope when it passes.
  asio::steady_timer deadline(io);
  Error result;
  asio::co_spawn(io, forward(std::string(addr), std::move(options), tuning, reason),
                 asio::bind_cancellation_slot(stop.slot(), [&result, &deadline](
                                                               std::exception_ptr e, Error err) {
                   result = e ? Error::make("drel: the tunnel ended abnormally") : std::move(err);
                   deadline.cancel();
                 }));
  if (const auto d = scope.deadline()) {
    deadline.expires_at(*d);
    deadline.async_wait([scope](const asio::error_code& ec) {
      if (!ec) scope.checkDeadline();
    });
  }
  // The scope's end, on whatever thread it comes, is a terminal
  // cancellation of the tunnel on its loop.
  const ScopeHook hook = scope.onEnd([&io, &stop, reason, scope] {
    asio::post(io, [&stop, reason, scope] {
      *reason = scope.err();
      stop.emit(asio::cancellation_type::terminal);
    });
  });
  io.run();
  return result;
}

Error Forward(const Scope& scope, std::string_view addr, Options options) {
  return Forward(scope, addr, std::move(options), TunnelTuning{});
}

}  // namespace drel
