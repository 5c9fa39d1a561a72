#include "sdk/base/task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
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

std::atomic<int> gFailNext{0};

void finished(Counter& c) {
  std::lock_guard<std::mutex> lk(c.m);
  --c.live;
  c.cv.notify_all();
}

}  // namespace

const Error& errNoTask() {
  static const Error e = Error::make("cannot start a task: the system's thread limit is reached");
  return e;
}

bool go(std::function<void()> fn) {
  if (gFailNext.load() > 0 && gFailNext.fetch_sub(1) > 0) return false;
  Counter& c = counter();
  {
    std::lock_guard<std::mutex> lk(c.m);
    ++c.live;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  // Threads run out when very many connections are open at once; others
  // end all the time, so a few short waits often get one.
  auto wait = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 6; ++attempt) {
    try {
      std::thread([shared, &c] {
        (*shared)();
        *shared = nullptr;  // release what the task held before it counts as done
        finished(c);
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
  }
  finished(c);
  return false;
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

void failNextTasksForTesting(int n) {
  gFailNext.store(n);
}

}  // namespace drel
