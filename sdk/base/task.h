#pragma once
// Tasks are threads that nobody joins. The library starts them for work
// that ends by itself (a copy that ends with its connection, a watcher that
// runs once); the live count lets tests check that none is left behind.

#include <chrono>
#include <cstddef>
#include <functional>

namespace drel {

// Runs fn on a new task.
void go(std::function<void()> fn);

// The number of tasks started by go() that have not finished yet.
std::size_t liveTasks();

// Waits until at most `limit` tasks are alive or the time is up; returns
// whether the count came down.
bool waitTasksAtMost(std::size_t limit, std::chrono::milliseconds timeout);

}  // namespace drel
