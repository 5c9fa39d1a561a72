/*
 * Builds wake-ups and task tracking out of Asio timers that never expire: cancelling such a timer
 * resumes whoever awaits it. State that must outlive its owner is held by shared pointer and
 * copied into coroutines and posted handlers.
 */
#include "sdk/base/loop.h"

namespace drel {

Signal::Signal(const Executor& ex) : s_(std::make_shared<State>(ex)) {}

void Signal::set() {
  if (s_->set) return;
  // The flag goes up before the cancel, so a waiter that resumes can tell a set signal from its
  // own cancellation.
  s_->set = true;
  s_->timer.cancel();
}

Awaitable<void> Signal::wait() const {
  // The local copy keeps the timer alive through the wait, even if the Signal itself is destroyed.
  auto s = s_;
  if (s->set) co_return;
  co_await s->timer.async_wait(asTuple);
}

Awaitable<void> Signal::waitThrough() const {
  auto s = s_;
  if (s->set) co_return;
  // No cancellation slot: only set() (the timer's cancel) ends the wait.
  co_await s->timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asTuple));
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

const Error& errTimeout() {
  static const Error e = Error::make("i/o timeout", ErrKind::timeout);
  return e;
}

TaskGroup::TaskGroup(const Executor& ex) : s_(std::make_shared<State>(ex)) {}

void TaskGroup::spawn(Awaitable<void> task) {
  // The list node gives the task's cancellation signal a fixed address, and the iterator stays
  // valid while other tasks come and go.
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
  // Finished tasks are erased by a posted handler, never inside emit, so this walk does not lose
  // its place.
  for (auto& sig : s_->tasks) sig.emit(asio::cancellation_type::terminal);
}

Awaitable<void> TaskGroup::join() {
  auto s = s_;
  while (!s->tasks.empty()) co_await s->idle.wait();
}

}  // namespace drel
