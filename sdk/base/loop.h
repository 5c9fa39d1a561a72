#pragma once
// What the library's event loop needs beyond Asio. A tunnel runs on one
// executor (a strand, where several threads run the caller's); everything
// here is confined to the executor it was made with, unless a function says
// otherwise.
//
// Asio's operations are awaited with `asTuple`, so that their errors come
// back as values: nothing here throws. Stopping is Asio's cancellation: a
// coroutine that is cancelled (by a `||` it lost, or by
// TaskGroup::cancelAll) sees its pending operation fail with
// operation_aborted and must return; every loop in the library stops on the
// first failed operation. Asio's coroutines throw at the next co_await once
// cancelled; the few that go on after a cancellation (the tunnel's
// forward, which turns it into a stop request) say so with
// asio::this_coro::throw_if_cancelled(false).
//
// GCC 12 gets three things wrong in coroutines, so the library avoids them:
// a lambda or a braced temporary among the arguments of a coroutine called
// in a co_await's operand is destroyed twice (name it first); a co_await
// inside a conditional or logical expression does the same to the
// expression's temporaries (use if/else); and a co_await among a call's
// arguments can lose `this` in a member coroutine (name its result first).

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
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <drel/error.h>
#include <drel/scope.h>  // ErrCanceled()
#include <drel/time.h>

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
  // Returns once the event is set; a cancellation of the waiting coroutine
  // does not end the wait.
  Awaitable<void> waitThrough() const;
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

// A time limit passed (kind timeout).
const Error& errTimeout();  // "i/o timeout"

// A moment by which something must be done; absent: no limit.
using Deadline = std::optional<TimePoint>;

// The deadline `limit` from now; none for a limit of zero or less.
inline Deadline deadlineAfter(Duration limit) {
  if (limit <= Duration::zero()) return std::nullopt;
  return after(limit);
}

// What within() gives for an operation that returns R.
template <class R>
using WithinResult = std::conditional_t<std::is_void_v<R>, Error, R>;

// Awaits `op` within the deadline: what op returned (for an op without a
// result, no error), or errTimeout() when the deadline passed first, op
// then being cancelled and awaited. When the awaiting coroutine is
// cancelled before either, ErrCanceled() (or op's own error, if op ended
// first). R is void, Error or a Result.
template <class R>
Awaitable<WithinResult<R>> within(Awaitable<R> op, Deadline deadline) {
  if (!deadline) {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
      co_return Error{};
    } else {
      co_return co_await std::move(op);
    }
  }
  auto r = co_await (std::move(op) || sleepUntil(*deadline));
  if (r.index() == 1) {
    // The timer ends early only when the wait is cancelled.
    if (Clock::now() < *deadline) co_return ErrCanceled();
    co_return errTimeout();
  }
  if constexpr (std::is_void_v<R>) {
    co_return Error{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

template <class R>
Awaitable<WithinResult<R>> within(Awaitable<R> op, Duration limit) {
  return within(std::move(op), deadlineAfter(limit));
}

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

}  // namespace drel
