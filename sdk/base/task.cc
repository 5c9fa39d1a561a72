#include "sdk/base/task.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace drel {

namespace {

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  std::size_t live = 0;
};

// Never destroyed: tasks may still finish while the process exits.
Counter& counter() {
  static auto* c = new Counter;
  return *c;
}

}  // namespace

void go(std::function<void()> fn) {
  Counter& c = counter();
  {
    std::lock_guard<std::mutex> lk(c.m);
    ++c.live;
  }
  std::thread([fn = std::move(fn), &c]() mutable {
    fn();
    fn = nullptr;  // release what the task held before it counts as done
    std::lock_guard<std::mutex> lk(c.m);
    --c.live;
    c.cv.notify_all();
  }).detach();
}

std::size_t liveTasks() {
  Counter& c = counter();
  std::lock_guard<std::mutex> lk(c.m);
  return c.live;
}

bool waitTasksAtMost(std::size_t limit, std::chrono::milliseconds timeout) {
  Counter& c = counter();
  std::unique_lock<std::mutex> lk(c.m);
  return c.cv.wait_for(lk, timeout, [&] { return c.live <= limit; });
}

}  // namespace drel
