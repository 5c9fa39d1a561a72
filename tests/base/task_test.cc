// Tasks on pooled threads: a thread whose task ended runs the next one,
// idle threads go away, and no task handed over is ever lost.

#include "sdk/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sdk/base/sync.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// Waits, bounded, until the pool has at most `n` threads.
bool waitThreadsAtMost(std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (taskThreads() <= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TaskPool, SequentialTasksReuseOneThread) {
  const std::size_t before = taskThreads();
  std::mutex m;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(go([&] {
      std::lock_guard<std::mutex> lk(m);
      ids.insert(std::this_thread::get_id());
    }));
    ASSERT_TRUE(waitTasksAtMost(0, 5s));
  }
  // Each task ended before the next began, so a parked thread was there.
  EXPECT_LE(ids.size(), before + 1);
  EXPECT_LE(taskThreads(), before + 1);
}

TEST(TaskPool, IdleThreadsExitAndNewTasksStillRun) {
  setTaskIdleTime(20ms);
  Signal release;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(go([release] { release.wait(); }));
  EXPECT_GE(taskThreads(), 8u);
  release.close();
  ASSERT_TRUE(waitTasksAtMost(0, 5s));
  EXPECT_TRUE(waitThreadsAtMost(0)) << taskThreads() << " threads left";

  // The pool starts threads again after all have gone.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(go([&] { ran = true; }));
  ASSERT_TRUE(waitTasksAtMost(0, 5s));
  EXPECT_TRUE(ran);
  setTaskIdleTime(10s);
}

TEST(TaskPool, ParkedThreadsAreBoundedAfterABurst) {
  constexpr std::size_t kBurst = 400;
  Signal release;
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(go([release] { release.wait(); }));
  release.close();
  ASSERT_TRUE(waitTasksAtMost(0, 10s));
  EXPECT_TRUE(waitThreadsAtMost(kBurst - 1)) << "every thread of the burst stayed parked";
}

// Many callers hand over tasks, some of which start tasks of their own,
// while parked threads time out all the time: every task runs once.
TEST(TaskPool, NoTaskIsLostWhileThreadsParkAndExit) {
  const struct {
    const char* name;
    std::chrono::milliseconds idle;
  } cases[] = {{"threads exit at once", 0ms}, {"threads exit often", 1ms}, {"threads stay", 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTaskIdleTime(c.idle);
    constexpr int kCallers = 4;
    constexpr int kEach = 300;
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const bool nested = (i + t) % 3 == 0;
          const bool ok = go([&, nested] {
            ++ran;
            if (nested && !go([&] { ++ran; })) ++refused;
          });
          if (!ok) ++refused;
          if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let threads idle
        }
      });
    }
    for (auto& th : callers) th.join();
    ASSERT_TRUE(waitTasksAtMost(0, 20s)) << liveTasks() << " tasks never ended";
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(ran.load(), kCallers * kEach + kCallers * kEach / 3);
  }
  setTaskIdleTime(10s);
}

}  // namespace
}  // namespace drel
