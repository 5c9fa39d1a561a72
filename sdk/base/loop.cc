#include "sdk/base/loop.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>

namespace drel {

Signal::Signal(const Executor& ex) : s_(std::make_shared<State>(ex)) {}

void Signal::set() {
  if (s_->set) return;
  s_->set = true;
  s_->timer.cancel();
}

Awaitable<void> Signal::wait() const {
  auto s = s_;
  if (s->set) co_return;
  co_await s->timer.async_wait(asTuple);
}

void Signal::setFromAnyThread() const {
  asio::post(s_->timer.get_executor(), [s = s_] {
    if (s->set) return;
    s->set = true;
    s->timer.cancel();
  });
}

Awaitable<void> Notifier::wait() {
  co_await timer_.async_wait(asTuple);
}

Awaitable<void> sleepFor(Duration d) {
  co_await sleepUntil(after(d));
}

Awaitable<void> sleepUntil(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asTuple);
}

Awaitable<Error> scopeEnd(Scope scope) {
  const Executor ex = co_await asio::this_coro::executor;
  Signal ended(ex);
  // The hook may run on any thread; removing it (when this returns) waits
  // for a run in progress, so the post never outlives the loop.
  ScopeHook hook = scope.onEnd([ended] { ended.setFromAnyThread(); });
  if (auto deadline = scope.deadline()) {
    asio::steady_timer timer(ex, *deadline);
    co_await (ended.wait() || timer.async_wait(asTuple));
    scope.checkDeadline();
  } else {
    co_await ended.wait();
  }
  co_return scope.err();
}

TaskGroup::TaskGroup(const Executor& ex) : s_(std::make_shared<State>(ex)) {}

void TaskGroup::spawn(Awaitable<void> task) {
  auto it = s_->tasks.emplace(s_->tasks.end());
  asio::co_spawn(s_->ex, std::move(task),
                 asio::bind_cancellation_slot(it->slot(), [s = s_, it](std::exception_ptr) {
                   // The finished task's coroutine still refers to its
                   // signal while this runs: the signal goes afterwards.
                   asio::post(s->ex, [s, it] {
                     s->tasks.erase(it);
                     if (s->tasks.empty()) s->idle.notifyAll();
                   });
                 }));
}

void TaskGroup::cancelAll() {
  for (auto& sig : s_->tasks) sig.emit(asio::cancellation_type::terminal);
}

Awaitable<void> TaskGroup::join() {
  auto s = s_;
  while (!s->tasks.empty()) co_await s->idle.wait();
}

namespace {

// Waits for `done` without completing on cancellation: a cancellation
// runs onCancel (once) and the wait goes on.
struct ShieldedWait {
  std::shared_ptr<Signal> done;
  std::function<void()> onCancel;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([fn = std::make_shared<std::function<void()>>(onCancel)](
                      asio::cancellation_type) mutable {
        if (*fn) std::exchange(*fn, nullptr)();
      });
    }
    // Taken before the handler moves into the completion below: the
    // arguments of one call are evaluated in no fixed order.
    const auto ex = asio::get_associated_executor(handler);
    asio::co_spawn(
        ex, [](std::shared_ptr<Signal> d) -> Awaitable<void> { co_await d->wait(); }(done),
        [h = std::move(handler)](std::exception_ptr) mutable {
          asio::get_associated_cancellation_slot(h).clear();
          std::move(h)();
        });
  }
};

}  // namespace

Awaitable<Error> shielded(Awaitable<Error> body, std::function<void()> onCancel) {
  const Executor ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex);
  auto result = std::make_shared<Error>();
  // Not bound to our cancellation slot: body runs to its end.
  asio::co_spawn(ex, std::move(body), [done, result](std::exception_ptr e, Error err) {
    *result = e ? Error::make("drel: the tunnel ended abnormally") : std::move(err);
    done->set();
  });
  // Named: GCC 12 destroys a temporary of a co_await's expression twice.
  ShieldedWait wait{done, std::move(onCancel)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait),
                                                                        asio::use_awaitable);
  co_return *result;
}

}  // namespace drel
