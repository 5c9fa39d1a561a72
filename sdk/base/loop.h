#pragma once
// What the library's event loop needs beyond Asio. A tunnel runs on one
// executor; everything here is confined to the executor it was made with,
// unless a function says otherwise.
//
// Asio's operations are awaited with `asTuple`, so that their errors come
// back as values: nothing here throws. A coroutine that is cancelled (by a
// `||` it lost, or by TaskGroup::cancelAll) sees its pending operation fail
// with operation_aborted and must return; every loop in the library stops
// on the first failed operation.
//
// GCC 12 gets two things wrong in coroutines, so the library avoids them:
// a lambda or a braced temporary among the arguments of a coroutine called
// in a co_await's operand is destroyed twice (name it first), and a
// co_await inside a conditional expression does the same to the
// expression's temporaries (use if/else).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "sdk/base/error.h"
#include "sdk/base/scope.h"
#include "sdk/base/time.h"

namespace drel {

using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using namespace asio::experimental::awaitable_operators;

// The completion token of every awaited Asio operation: (error_code,
// results...) as a tuple, never an exception.
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A signal: set once, awaited by any number of coroutines. Copies share
// one state.
class Signal {
 public:
  explicit Signal(const Executor& ex);

  void set();
  bool isSet() const { return s_->set; }
  // Returns once the event is set, or when the waiting coroutine is
  // cancelled.
  Awaitable<void> wait() const;
  // set(), from any thread: posted to the event's executor.
  void setFromAnyThread() const;

 private:
  struct State {
    explicit State(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool set = false;
  };
  std::shared_ptr<State> s_;
};

// Wakes every coroutine that waits on it now; they test their condition
// again. Waiters must test before they wait, with no suspension between.
class Notifier {
 public:
  explicit Notifier(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notifyAll() { timer_.cancel(); }
  // Returns at the next notifyAll(), or when the waiter is cancelled.
  Awaitable<void> wait();

 private:
  asio::steady_timer timer_;
};

// Whether a coroutine was cancelled: a loop that waits on a Notifier asks
// after every wake-up, since a cancellation is delivered once:
//   if (isCancelled(co_await asio::this_coro::cancellation_state)) ...
inline bool isCancelled(const asio::cancellation_state& s) {
  return s.cancelled() != asio::cancellation_type::none;
}

Awaitable<void> sleepFor(Duration d);
Awaitable<void> sleepUntil(TimePoint t);

// Completes when the scope ends (at once if it has) and returns its
// error; or returns nothing when the waiting coroutine is cancelled first.
// A deadline of the scope is kept by a timer while this waits.
Awaitable<Error> scopeEnd(Scope scope);

// Tasks started at run time (one per forwarded connection, say) that their
// owner waits for before it returns. A task's exceptions are dropped: tasks
// report through values and events.
class TaskGroup {
 public:
  explicit TaskGroup(const Executor& ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Awaitable<void> task);
  // Cancels the operation each task awaits now (and so the task).
  void cancelAll();
  // Returns once no task of the group runs.
  Awaitable<void> join();
  std::size_t size() const { return s_->tasks.size(); }
  const Executor& executor() const { return s_->ex; }

 private:
  struct State {
    explicit State(const Executor& e) : ex(e), idle(e) {}
    Executor ex;
    std::list<asio::cancellation_signal> tasks;
    Notifier idle;
  };
  std::shared_ptr<State> s_;
};

// Runs `body` so that cancelling the awaiting coroutine does not cut it
// short: the cancellation calls `onCancel` once (which should make body
// end soon) and the wait goes on until body has returned.
Awaitable<Error> shielded(Awaitable<Error> body, std::function<void()> onCancel);

}  // namespace drel
