// The supervisor: one session after another, with jittered back-off, until
// the tunnel is closed or fails for good.

#include "sdk/supervisor.h"

#include <mutex>
#include <random>

#include "sdk/base/text.h"
#include "sdk/session.h"

namespace drel {

namespace {

// A uniformly distributed whole number in [0, n); n > 0.
std::int64_t randomBelow(std::int64_t n) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(m);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen);
}

}  // namespace

bool IsPermanent(const Error& err) {
  if (err.as<TerminatedError>() != nullptr) return true;
  if (const auto* se = err.as<ServerError>()) return se->permanent();
  return false;
}

Duration retryDelay(Duration base, const Error& err, Duration unit) {
  const Duration r(randomBelow(std::max<std::int64_t>(base.count(), 1)));
  Duration d = r + unit;
  if (d > 15 * unit) d = 15 * unit;
  if (const auto* se = err.as<ServerError>(); se != nullptr && se->RetryAfter > d) {
    return se->RetryAfter;
  }
  return d;
}

Awaitable<void> supervise(std::shared_ptr<Tunnel> t, Scope scope) {
  const Duration unit = t->tuning.backoffUnit;
  Duration base = unit;
  for (;;) {
    auto [up, e] = co_await session(t, scope);
    if (scope.ended() || t->closeCtx.ended()) {
      t->finish(ErrClosed());
      co_return;
    }
    if (!t->everUp) {
      if (auto* se = e.as<ServerError>()) se->beforeFirstConnect = true;
    }
    t->lastErr = e;
    if (IsPermanent(e)) {
      if (const auto* te = e.as<TerminatedError>()) {
        Event ev;
        ev.Type = EventType(EventTerminated);
        ev.Message = te->message();
        ev.Reason = te->Reason;
        t->emit(std::move(ev));
      }
      t->finish(e);
      co_return;
    }
    if (up) base = unit;
    const Duration delay = retryDelay(base, e, unit);
    Event ev;
    ev.Type = EventType(EventReconnecting);
    ev.Err = e;
    ev.RetryIn = delay;
    t->emit(std::move(ev));
    auto r = co_await (scopeEnd(scope) || scopeEnd(t->closeCtx) || sleepFor(delay));
    if (r.index() != 2) {
      t->finish(ErrClosed());
      co_return;
    }
    base = std::min(2 * base, 15 * unit);
  }
}

}  // namespace drel
