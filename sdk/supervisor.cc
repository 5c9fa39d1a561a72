// The supervisor: one session after another, with jittered back-off, until
// the caller stops the tunnel or it fails for good.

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
  if (const auto* se = err.as<ServerError>()) return se->Permanent();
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

Awaitable<Error> supervise(std::shared_ptr<Tunnel> t) {
  const Duration unit = t->tuning.backoffUnit;
  Duration base = unit;
  // A stop ends whatever the session or the back-off waits for, and then
  // the loop.
  while (t->stopRequest() == StopRequest::None) {
    auto [up, e] = co_await session(t);
    // A session that the caller's stop ended is no attempt of its own.
    if (t->stopRequest() != StopRequest::None) break;
    t->lostSession(e);
    if (IsPermanent(e)) {
      if (const auto* te = e.as<TerminatedError>()) {
        Event ev;
        ev.Type = EventType::Terminated;
        ev.Message = te->message();
        ev.Reason = te->Reason;
        co_await t->emit(std::move(ev));
      }
      co_return e;
    }
    if (up) base = unit;
    const Duration delay = retryDelay(base, e, unit);
    Event ev;
    ev.Type = EventType::Reconnecting;
    ev.Err = e;
    ev.RetryIn = delay;
    t->figures().retry();
    co_await t->emit(std::move(ev));
    co_await (sleepFor(delay) || t->stopAsked());
    base = std::min(2 * base, 15 * unit);
  }
  co_return ErrClosed();
}

}  // namespace drel
