#pragma once
// Tasks run on threads that nobody joins. The library starts them for work
// that ends by itself (a copy that ends with its connection, a watcher that
// runs once); the live count lets tests check that none is left behind.
// A thread whose task ended parks for a while and runs the next task, so
// that a busy tunnel does not start two threads for every connection.

#include <chrono>
#include <cstddef>
#include <functional>

#include "sdk/base/error.h"

namespace drel {

// Runs fn on a new task: on a parked thread, or else on a new one. When the system refuses another
// thread even after a few short waits (its thread limit is reached), fn is dropped without running
// and go() returns false: the caller sheds that piece of work.
[[nodiscard]] bool go(std::function<void()> fn);

// "cannot start a task": what callers report when go() returned false.
const Error& errNoTask();

// The number of tasks started by go() that have not finished yet.
std::size_t liveTasks();

// Waits until at most `limit` tasks are alive or the time is up; returns
// whether the count came down.
bool waitTasksAtMost(std::size_t limit, std::chrono::milliseconds timeout);

// The threads that run tasks, parked ones included.
std::size_t taskThreads();

// How long a parked thread waits for a task before it exits (10 s unless
// set; tests shorten it). Parked threads see a new value at once.
void setTaskIdleTime(std::chrono::milliseconds idle);

// Makes the next `n` calls of go() fail, as if the thread limit were
// reached (tests of the callers' fallbacks).
void failNextTasksForTesting(int n);

}  // namespace drel
