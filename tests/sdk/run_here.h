#pragma once
// Runs a coroutine on a fresh event loop on the test's thread and hands
// back its result. The result is stored by the coroutine's completion on
// this thread, so it is there when the loop returns. (A future would be
// completed through Asio's system executor, on a thread of its own, a
// moment after the loop has returned.)

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <optional>

#include "sdk/base/loop.h"
#include "tests/support/loop.h"

namespace drel::test {

template <class T>
T runHere(Awaitable<T> task, Duration limit = kLoopLimit) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
  });
  io.run_for(limit);
  if (!result) {
    ADD_FAILURE() << "coroutine did not return";
    std::abort();  // its frame would outlive the loop
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runHere(Awaitable<void> task, Duration limit = kLoopLimit) {
  asio::io_context io;
  bool returned = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    returned = true;
  });
  io.run_for(limit);
  if (!returned) {
    ADD_FAILURE() << "coroutine did not return";
    std::abort();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace drel::test
