#include "sdk/base/task.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace drel {

namespace {

using namespace std::chrono_literals;

// Tasks run on pooled threads. A thread whose task has ended parks for a
// while and takes the next task handed to go(); starting a thread costs far
// more than waking a parked one, and a tunnel starts two tasks for every
// public connection. Parked threads beyond kMaxParked, and those that stay
// idle for the idle time, exit.
constexpr std::size_t kMaxParked = 256;

struct Pool {
  std::mutex m;
  std::condition_variable done;  // a task ended (liveTasks() waiters)
  std::condition_variable work;  // a task was handed to the parked threads
  std::size_t live = 0;          // tasks started and not yet ended
  std::size_t parked = 0;        // threads waiting for a task
  std::size_t threads = 0;       // threads of the pool, parked or running
  // Handed over but not taken yet; never more than `parked`, so that each
  // has a parked thread to take it.
  std::deque<std::function<void()>> handed;
  std::chrono::milliseconds idle = 10s;
};

// Never destroyed: threads may still park or run while the process exits.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

std::atomic<int> gFailNext{0};

// Runs `fn`, then the tasks handed to this thread while it is parked.
void work(Pool& p, std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // release what the task held before it counts as ended
    std::unique_lock<std::mutex> lk(p.m);
    --p.live;
    p.done.notify_all();
    if (p.parked >= kMaxParked) {
      --p.threads;
      return;
    }
    ++p.parked;
    const auto since = std::chrono::steady_clock::now();
    // The idle time is read anew on every wake-up: tests shorten it.
    while (p.handed.empty() && std::chrono::steady_clock::now() < since + p.idle) {
      p.work.wait_until(lk, since + p.idle);
    }
    --p.parked;
    if (p.handed.empty()) {  // idle for the whole idle time
      --p.threads;
      return;
    }
    fn = std::move(p.handed.front());
    p.handed.pop_front();
  }
}

// Hands fn to a parked thread; false when none is free. Needs p.m; the
// caller wakes a parked thread once it has let go of p.m, so that the
// thread does not wake only to wait for the lock.
bool handOver(Pool& p, std::function<void()>& fn) {
  if (p.handed.size() >= p.parked) return false;
  p.handed.push_back(std::move(fn));
  return true;
}

}  // namespace

const Error& errNoTask() {
  static const Error e = Error::make("cannot start a task: the system's thread limit is reached");
  return e;
}

bool go(std::function<void()> fn) {
  if (gFailNext.load() > 0 && gFailNext.fetch_sub(1) > 0) return false;
  Pool& p = pool();
  // Threads run out when very many connections are open at once; others
  // end all the time, so a few short waits often get one.
  auto wait = 1ms;
  for (int attempt = 0; attempt < 6; ++attempt) {
    {
      std::unique_lock<std::mutex> lk(p.m);
      ++p.live;
      if (handOver(p, fn)) {
        lk.unlock();
        p.work.notify_one();
        return true;
      }
      ++p.threads;
    }
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([shared, &p] { work(p, std::move(*shared)); }).detach();
      return true;
    } catch (const std::system_error&) {
      fn = std::move(*shared);  // the thread never started: fn is still ours
    }
    {
      std::lock_guard<std::mutex> lk(p.m);
      --p.threads;
      --p.live;
      p.done.notify_all();
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
  return false;
}

std::size_t liveTasks() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.m);
  return p.live;
}

bool waitTasksAtMost(std::size_t limit, std::chrono::milliseconds timeout) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lk(p.m);
  return p.done.wait_for(lk, timeout, [&] { return p.live <= limit; });
}

void failNextTasksForTesting(int n) {
  gFailNext.store(n);
}

std::size_t taskThreads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.m);
  return p.threads;
}

void setTaskIdleTime(std::chrono::milliseconds idle) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.m);
  p.idle = idle;
  p.work.notify_all();
}

}  // namespace drel
