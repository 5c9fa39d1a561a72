#include "sdk/base/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/base/task.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(Scope, RootNeverEnds) {
  const Scope r = Scope::root();
  EXPECT_FALSE(r.ended());
  EXPECT_FALSE(r.err());
  EXPECT_FALSE(r.done().waitFor(5ms));
}

TEST(Scope, CancelEndsChildAndGrandchildButNotParent) {
  auto [parent, cancelParent] = Scope::root().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grand, cancelGrand] = child.withCancel();
  cancelChild();
  cancelChild();  // idempotent
  EXPECT_TRUE(grand.done().waitFor(1s));
  EXPECT_EQ(child.err().text(), "context canceled");
  EXPECT_TRUE(grand.err().is(errCanceled()));
  EXPECT_FALSE(parent.ended());
  cancelParent();
  cancelGrand();
}

TEST(Scope, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Scope::root().withCancel();
  cancel();
  auto [child, cancelChild] = parent.withCancel();
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(child.err().is(errCanceled()));
  cancelChild();
}

TEST(Scope, DeadlineEndsWithDeadlineExceeded) {
  const auto start = Clock::now();
  auto [s, cancel] = Scope::root().withTimeout(20ms);
  EXPECT_TRUE(s.done().waitFor(5s));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(s.err().text(), "context deadline exceeded");
  EXPECT_TRUE(s.err().hasKind(ErrKind::deadline));
  cancel();
  EXPECT_TRUE(s.err().is(errDeadlineExceeded())) << "the first end wins";
}

TEST(Scope, ParentDeadlineReachesChild) {
  auto [p, cancelP] = Scope::root().withTimeout(10ms);
  auto [c, cancelC] = p.withCancel();
  EXPECT_TRUE(c.done().waitFor(5s));
  EXPECT_TRUE(c.err().is(errDeadlineExceeded()));
  cancelC();
  cancelP();
}

TEST(Watch, RunsOnceOnItsOwnTaskWhenTheScopeEnds) {
  auto [s, cancel] = Scope::root().withCancel();
  std::atomic<int> runs{0};
  Signal ran;
  std::thread::id runner;
  afterEnd(s, [&] {
    runner = std::this_thread::get_id();
    ++runs;
    ran.close();
  });
  EXPECT_FALSE(ran.waitFor(10ms));
  cancel();
  cancel();
  ASSERT_TRUE(ran.waitFor(5s));
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_TRUE(waitTasksAtMost(0, 5s));
  EXPECT_EQ(runs, 1);
}

TEST(Watch, RunsAtOnceOnAnEndedScope) {
  auto [s, cancel] = Scope::root().withCancel();
  cancel();
  Signal ran;
  Watch w = afterEnd(s, [&] { ran.close(); });
  EXPECT_TRUE(ran.waitFor(5s));
  EXPECT_FALSE(w.stop());
}

TEST(Watch, RunsOnTheCallingTaskWhenNoTaskCanStart) {
  auto [s, cancel] = Scope::root().withCancel();
  std::thread::id runner;
  afterEnd(s, [&] { runner = std::this_thread::get_id(); });
  failNextTasksForTesting(1);
  cancel();
  EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(Watch, StoppedBeforeTheEndNeverRuns) {
  auto [s, cancel] = Scope::root().withCancel();
  std::atomic<bool> ran{false};
  Watch w = afterEnd(s, [&] { ran = true; });
  EXPECT_TRUE(w.stop());
  EXPECT_FALSE(w.stop());
  cancel();
  EXPECT_TRUE(waitTasksAtMost(0, 5s));
  EXPECT_FALSE(ran);
}

// Cancellation racing with registration and removal from many tasks.
TEST(Watch, ConcurrentCancelRegisterAndStop) {
  for (int round = 0; round < 200; ++round) {
    auto [s, cancel] = Scope::root().withCancel();
    std::atomic<int> runs{0};
    std::atomic<int> stopped{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        Watch w = afterEnd(s, [&] { ++runs; });
        if (i % 2 == 0 && w.stop()) ++stopped;
      });
    }
    std::thread c([&] { cancel(); });
    for (auto& t : ts) t.join();
    c.join();
    ASSERT_TRUE(waitTasksAtMost(0, 5s));
    EXPECT_EQ(runs + stopped, 4);
  }
}

}  // namespace
}  // namespace drel
