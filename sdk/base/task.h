#pragma once
// Tasks are threads that nobody joins. The library starts them for work
// that ends by itself (a copy that ends with its connection, a watcher that
// runs once); the live count lets tests check that none is left behind.

#include <chrono>
#include <cstddef>
#include <functional>

#include "sdk/base/error.h"

namespace drel {

// Runs fn on a new task. When the system refuses another thread even after
// a few short waits (its thread limit is reached), fn is dropped without
// running and go() returns false: the caller sheds that piece of work.
[[nodiscard]] bool go(std::function<void()> fn);

// "cannot start a task": what callers report when go() returned false.
const Error& errNoTask();

// The number of tasks started by go() that have not finished yet.
std::size_t liveTasks();

// Waits until at most `limit` tasks are alive or the time is up; returns
// whether the count came down.
bool waitTasksAtMost(std::size_t limit, std::chrono::milliseconds timeout);

// Makes the next `n` calls of go() fail, as if the thread limit were
// reached (tests of the callers' fallbacks).
void failNextTasksForTesting(int n);

}  // namespace drel
