#pragma once
// Running the library's coroutines from tests: on a fresh event loop on
// the test's thread (runLoop), or on a loop thread of their own beside
// blocking code that plays the other side (LoopThread). Every wait is
// bounded: a coroutine that hangs fails the test and ends the binary, so
// that one fault cannot hang the whole suite.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "sdk/base/loop.h"

namespace drel::test {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine, short enough that a fault shows.
inline constexpr auto kLoopLimit = std::chrono::seconds(60);

// The future's value, or a test failure and abort when it does not come
// within `limit`.
template <class T>
T await(std::future<T>& f, Duration limit = kLoopLimit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return";
    std::abort();  // a hung call would hang the whole binary at exit
  }
  return f.get();
}

// Waits on this thread until the scope ends (its deadline included), at
// most `limit`. True when it has ended.
inline bool waitEnded(const Scope& scope, Duration limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto f = ended->get_future();
  const ScopeHook hook = scope.onEnd([ended] { ended->set_value(); });
  const TimePoint until = after(limit);
  // A deadline ends the scope only when someone looks: look when it passes.
  if (const auto d = scope.deadline(); d && *d < until) {
    if (f.wait_until(*d) == std::future_status::ready || scope.ended()) return true;
  }
  return f.wait_until(until) == std::future_status::ready;
}

// Joins the group within `limit`; else cancels what still runs (so that no
// task outlives the locals it uses) and returns false.
inline Awaitable<bool> joinedWithin(TaskGroup& g, Duration limit) {
  auto r = co_await (g.join() || sleepFor(limit));
  if (r.index() == 0) co_return true;
  g.cancelAll();
  co_await g.join();
  co_return false;
}

// Awaits `task` and keeps its result in `out`. The result travels no
// further, through Asio's completion handlers, where GCC 12 at -O3 takes
// members of a moved-from result for uninitialised and warns.
template <class T>
Awaitable<void> keepResult(Awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` on a fresh event loop on this thread until it returns. The
// result is taken on the loop itself: no thread besides this one runs.
template <class T>
T runLoop(Awaitable<T> task, Duration limit = kLoopLimit) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
  } else {
    asio::co_spawn(io, keepResult(std::move(task), result), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
  }
  io.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "coroutine did not return";
    std::abort();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// An event loop on a thread of its own. Objects of the loop are touched
// only from it: through spawn() for coroutines and run() for plain code.
class LoopThread {
 public:
  LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Stops the loop; coroutines still waiting are destroyed with it.
  ~LoopThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }

  // Starts the coroutine on the loop.
  // (Its result comes back through the coroutine's completion on the
  // loop; asio::use_future would complete through Asio's system executor,
  // whose threads stay for the life of the process.)
  template <class T>
  std::future<T> spawn(Awaitable<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), [p](std::exception_ptr e) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value();
        }
      });
    } else {
      auto result = std::make_shared<std::optional<T>>();
      asio::co_spawn(io_, keepResult(std::move(task), *result), [p, result](std::exception_ptr e) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value(std::move(**result));
        }
      });
    }
    return f;
  }
  // Starts it and waits for its result.
  template <class T>
  T call(Awaitable<T> task, Duration limit = kLoopLimit) {
    auto f = spawn(std::move(task));
    return await(f, limit);
  }
  // Runs fn on the loop and returns what it returns.
  template <class F>
  auto run(F fn) -> std::invoke_result_t<F> {
    if (io_.get_executor().running_in_this_thread()) return fn();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto f = task.get_future();
    asio::post(io_, [&task] { task(); });
    return await(f);
  }
  // An object of the loop, held by the test: when the test lets go of it,
  // it is destroyed on the loop.
  template <class T>
  std::shared_ptr<T> keep(std::shared_ptr<T> p) {
    T* raw = p.get();
    return std::shared_ptr<T>(raw,
                              [this, p = std::move(p)](T*) mutable { run([&] { p.reset(); }); });
  }
  template <class T>
  std::shared_ptr<T> keep(std::unique_ptr<T> p) {
    return keep(std::shared_ptr<T>(std::move(p)));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace drel::test
