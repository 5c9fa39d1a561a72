#include <drel/scope.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(Scope, RootNeverEnds) {
  const Scope r = Scope::root();
  bool ran = false;
  const ScopeHook hook = r.onEnd([&] { ran = true; });
  EXPECT_FALSE(r.ended());
  EXPECT_FALSE(r.err());
  EXPECT_FALSE(r.deadline());
  EXPECT_FALSE(ran);
}

TEST(Scope, CancelEndsChildAndGrandchildButNotParent) {
  auto [parent, cancelParent] = Scope::root().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grand, cancelGrand] = child.withCancel();
  cancelChild();
  cancelChild();  // idempotent
  // The end reaches the descendants before cancel returns.
  EXPECT_TRUE(grand.ended());
  EXPECT_EQ(child.err().text(), "context canceled");
  EXPECT_TRUE(grand.err().is(ErrCanceled()));
  EXPECT_FALSE(parent.ended());
  cancelParent();
  cancelGrand();
}

TEST(Scope, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Scope::root().withCancel();
  cancel();
  auto [child, cancelChild] = parent.withCancel();
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(child.err().is(ErrCanceled()));
  cancelChild();
}

TEST(Scope, ChildEndsWithItsParentsError) {
  auto [parent, cancelParent] = Scope::root().withTimeout(10ms);
  auto [child, cancelChild] = parent.withCancel();
  std::this_thread::sleep_for(15ms);
  ASSERT_TRUE(parent.ended());  // noticed here, on the parent
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded())) << child.err().text();
  cancelChild();
  cancelParent();
}

// No thread watches the clock: whoever asks after the deadline ends the
// scope, and its hooks run then.
TEST(Scope, DeadlineIsNoticedByWhoeverLooks) {
  const auto start = Clock::now();
  auto [s, cancel] = Scope::root().withTimeout(100ms);
  int runs = 0;
  const ScopeHook hook = s.onEnd([&] { ++runs; });
  EXPECT_FALSE(s.ended());
  while (Clock::now() - start < 110ms) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs, 0) << "nobody has looked yet";
  EXPECT_EQ(s.err().text(), "context deadline exceeded");
  EXPECT_TRUE(s.err().hasKind(ErrKind::deadline));
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(runs, 1);
  cancel();
  EXPECT_TRUE(s.err().is(ErrDeadlineExceeded())) << "the first end wins";
  EXPECT_EQ(runs, 1);
}

TEST(Scope, DeadlineIsTheEarliestOfTheChain) {
  const TimePoint t = after(1h);
  auto [p, cancelP] = Scope::root().withDeadline(t);
  auto [later, cancelLater] = p.withDeadline(t + 1h);
  auto [earlier, cancelEarlier] = p.withDeadline(t - 30min);
  auto [plain, cancelPlain] = p.withCancel();
  EXPECT_EQ(p.deadline(), t);
  EXPECT_EQ(later.deadline(), t);
  EXPECT_EQ(earlier.deadline(), t - 30min);
  EXPECT_EQ(plain.deadline(), t);
  // A deadline that has passed ends the scope at once.
  auto [past, cancelPast] = p.withDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(past.ended());
  EXPECT_TRUE(past.err().is(ErrDeadlineExceeded()));
  EXPECT_FALSE(p.ended());
  // A child's deadline inherited from the parent ends the child.
  auto [soon, cancelSoon] = Scope::root().withTimeout(5ms);
  auto [inherits, cancelInherits] = soon.withCancel();
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(inherits.err().is(ErrDeadlineExceeded())) << inherits.err().text();
  for (auto* c : {&cancelP, &cancelLater, &cancelEarlier, &cancelPlain, &cancelPast, &cancelSoon,
                  &cancelInherits}) {
    (*c)();
  }
}

TEST(ScopeHook, RunsOnceOnTheThreadThatEndsTheScope) {
  auto [s, cancel] = Scope::root().withCancel();
  std::atomic<int> runs{0};
  std::thread::id runner;
  const ScopeHook hook = s.onEnd([&] {
    runner = std::this_thread::get_id();
    ++runs;
  });
  EXPECT_EQ(runs, 0);
  std::thread::id canceller;
  std::thread t([&, c = cancel] {
    canceller = std::this_thread::get_id();
    c();
    c();
  });
  t.join();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(runner, canceller);
}

TEST(ScopeHook, RunsAtOnceOnAnEndedScope) {
  auto [s, cancel] = Scope::root().withCancel();
  cancel();
  int runs = 0;
  std::thread::id runner;
  ScopeHook hook = s.onEnd([&] {
    ++runs;
    runner = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(runner, std::this_thread::get_id());
  hook.reset();  // nothing left to remove
  EXPECT_EQ(runs, 1);
}

TEST(ScopeHook, RemovedBeforeTheEndNeverRuns) {
  auto [s, cancel] = Scope::root().withCancel();
  bool resetRan = false;
  bool destroyedRan = false;
  bool movedRan = false;
  ScopeHook reset = s.onEnd([&] { resetRan = true; });
  {
    const ScopeHook destroyed = s.onEnd([&] { destroyedRan = true; });
  }
  ScopeHook moved = s.onEnd([&] { movedRan = true; });
  ScopeHook target = s.onEnd([] {});
  target = std::move(moved);  // the hook that was in `target` is removed
  reset.reset();
  reset.reset();
  cancel();
  EXPECT_FALSE(resetRan);
  EXPECT_FALSE(destroyedRan);
  EXPECT_TRUE(movedRan) << "a moved hook stays registered";
}

// Whoever removes a hook may free what it uses right after: removal waits
// for a run in progress on another thread.
TEST(ScopeHook, RemovalWaitsForARunOnAnotherThread) {
  auto [s, cancel] = Scope::root().withCancel();
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<bool> hookDone{false};
  auto hook = std::make_unique<ScopeHook>(s.onEnd([&] {
    started.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    hookDone = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  started.wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    hook.reset();
    removed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed) << "removal returned while the hook still ran";
  release = true;
  remover.join();
  canceller.join();
  EXPECT_TRUE(removed);
  EXPECT_TRUE(hookDone);
}

// A hook that removes hooks of its own scope (its own included), as an
// object does that is torn down when its scope ends, does not wait for
// itself.
TEST(ScopeHook, HookMayRemoveHooksOfItsScope) {
  auto [s, cancel] = Scope::root().withCancel();
  ScopeHook self;
  ScopeHook other;
  bool otherRan = false;
  int selfRuns = 0;
  self = s.onEnd([&] {
    ++selfRuns;
    self.reset();
    other.reset();
  });
  other = s.onEnd([&] { otherRan = true; });
  cancel();
  EXPECT_EQ(selfRuns, 1);
  EXPECT_FALSE(otherRan);
}

// Ends racing with registrations and removals on many threads: every hook
// that stays registered runs exactly once, a removed one at most once.
TEST(ScopeHook, ConcurrentEndRegisterAndRemove) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    auto [s, cancel] = Scope::root().withCancel();
    std::atomic<int> runs[kThreads] = {};
    std::vector<ScopeHook> kept(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i, sc = s] {
        ScopeHook h = sc.onEnd([&runs, i] { ++runs[i]; });
        if (i % 2 == 0) {
          h.reset();
        } else {
          kept[i] = std::move(h);
        }
      });
    }
    std::thread c([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    c.join();
    for (int i = 0; i < kThreads; ++i) {
      if (i % 2 == 0) {
        ASSERT_LE(runs[i], 1) << "removed hook " << i << ", round " << round;
      } else {
        ASSERT_EQ(runs[i], 1) << "kept hook " << i << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace drel
