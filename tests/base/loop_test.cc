// The loop's own tools: signals, notifiers, task groups, waiting for the
// end of a scope, and shielded waits. Each case runs a coroutine on a
// fresh loop and returns what went wrong, if anything.

#include "sdk/base/loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine: a wait that should end does so long
// before, one that must not is cut off here.
constexpr auto kBound = 2s;

Awaitable<void> waitThenCount(Signal sig, int& woken) {
  co_await sig.wait();
  ++woken;
}

Awaitable<void> waitThenCount(Notifier& n, int& woken) {
  co_await n.wait();
  ++woken;
}

Awaitable<std::string> setWakesEveryWaiter() {
  const Executor ex = co_await asio::this_coro::executor;
  Signal sig(ex);
  TaskGroup g(ex);
  int woken = 0;
  for (int i = 0; i < 3; ++i) g.spawn(waitThenCount(sig, woken));
  co_await sleepFor(5ms);
  if (woken != 0) co_return "a waiter returned before the set";
  sig.set();
  sig.set();
  if (!sig.isSet()) co_return "isSet() is false after set()";
  if (!co_await test::joinedWithin(g, kBound))
    co_return std::to_string(woken) + " of 3 waiters woke";
  // Once set, a wait returns at once.
  auto late = co_await (sig.wait() || sleepFor(kBound));
  if (late.index() != 0) co_return "a wait after the set did not return";
  co_return "";
}

TEST(Signal, SetWakesEveryWaiter) {
  EXPECT_EQ(test::runLoop(setWakesEveryWaiter()), "");
}

Awaitable<std::string> cancelledWaiterLeaves() {
  const Executor ex = co_await asio::this_coro::executor;
  Signal sig(ex);
  TaskGroup g(ex);
  int woken = 0;
  g.spawn(waitThenCount(sig, woken));
  auto r = co_await (sig.wait() || sleepFor(10ms));
  if (r.index() != 1) co_return "the wait of an unset signal returned";
  if (sig.isSet()) co_return "the cancelled wait set the signal";
  co_await sleepFor(5ms);
  if (woken != 0) co_return "cancelling one waiter woke another";
  sig.set();
  if (!co_await test::joinedWithin(g, kBound)) co_return "the remaining waiter did not wake";
  co_return "";
}

TEST(Signal, WaiterCancelledByARaceLeavesTheOthersWaiting) {
  EXPECT_EQ(test::runLoop(cancelledWaiterLeaves()), "");
}

Awaitable<void> waitOn(std::shared_ptr<Signal> sig) {
  co_await sig->wait();
}

TEST(Signal, SetFromAnotherThreadWakesTheLoop) {
  test::LoopThread loop;
  auto sig = loop.keep(loop.run([&] { return std::make_shared<Signal>(loop.executor()); }));
  auto waiter = loop.spawn(waitOn(sig));
  EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
  std::thread setter([sig] { sig->setFromAnyThread(); });
  setter.join();
  EXPECT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(loop.run([&] { return sig->isSet(); }));
}

Awaitable<std::string> notifierWakesCurrentWaiters() {
  const Executor ex = co_await asio::this_coro::executor;
  Notifier n(ex);
  TaskGroup g(ex);
  int woken = 0;
  n.notifyAll();  // nobody waits: nothing is kept for later
  for (int i = 0; i < 2; ++i) g.spawn(waitThenCount(n, woken));
  co_await sleepFor(10ms);
  if (woken != 0) co_return "a notification from before the wait woke a waiter";
  n.notifyAll();
  if (!co_await test::joinedWithin(g, kBound))
    co_return std::to_string(woken) + " of 2 waiters woke";
  auto again = co_await (n.wait() || sleepFor(10ms));
  if (again.index() != 1) co_return "a wait after the notification returned without one";
  co_return "";
}

TEST(Notifier, WakesEveryCurrentWaiterAndKeepsNothing) {
  EXPECT_EQ(test::runLoop(notifierWakesCurrentWaiters()), "");
}

Awaitable<void> sleepThenMark(Duration d, bool& done) {
  co_await sleepFor(d);
  done = true;
}

Awaitable<void> throwAfter(Duration d) {
  co_await sleepFor(d);
  throw std::runtime_error("task failed");
}

Awaitable<std::string> joinWaitsForAll() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup g(ex);
  co_await g.join();  // no task: returns at once
  bool done[3] = {};
  const auto start = Clock::now();
  g.spawn(sleepThenMark(5ms, done[0]));
  g.spawn(sleepThenMark(30ms, done[1]));
  g.spawn(throwAfter(10ms));
  g.spawn(sleepThenMark(15ms, done[2]));
  if (g.size() != 4) co_return "size " + std::to_string(g.size()) + " after four spawns";
  co_await g.join();
  if (!done[0] || !done[1] || !done[2]) co_return "join returned before every task ended";
  if (Clock::now() - start < 30ms) co_return "join returned before the longest task";
  if (g.size() != 0) co_return "size " + std::to_string(g.size()) + " after the join";
  co_return "";
}

TEST(TaskGroup, JoinWaitsForEveryTaskAFailingOneIncluded) {
  EXPECT_EQ(test::runLoop(joinWaitsForAll()), "");
}

Awaitable<void> waitNotified(Notifier& n) {
  co_await n.wait();
}

Awaitable<void> signalOrTimer(Signal s) {
  co_await (s.wait() || sleepFor(1h));
}

Awaitable<std::string> cancelAllEndsWaitingTasks() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup g(ex);
  Signal never(ex);
  Notifier quiet(ex);
  g.spawn(sleepFor(1h));
  g.spawn(never.wait());
  g.spawn(waitNotified(quiet));
  g.spawn(signalOrTimer(never));
  co_await sleepFor(5ms);
  if (g.size() != 4) co_return "a task ended before the cancellation";
  g.cancelAll();
  auto r = co_await (g.join() || sleepFor(kBound));
  if (r.index() != 0) co_return std::to_string(g.size()) + " tasks still run after cancelAll";
  if (never.isSet()) co_return "the cancellation set the signal";
  co_return "";
}

TEST(TaskGroup, CancelAllEndsTasksWaitingInTimersAndSignals) {
  EXPECT_EQ(test::runLoop(cancelAllEndsWaitingTasks()), "");
}

Awaitable<std::string> spawnAfterJoin() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup g(ex);
  bool first = false;
  g.spawn(sleepThenMark(1ms, first));
  co_await g.join();
  if (!first) co_return "the first join returned early";
  Signal go(ex);
  g.spawn(go.wait());
  auto early = co_await (g.join() || sleepFor(20ms));
  if (early.index() != 1) co_return "a second join returned while a new task ran";
  go.set();
  if (!co_await test::joinedWithin(g, kBound))
    co_return "the second join did not return once the task ended";
  co_return "";
}

TEST(TaskGroup, SpawnAfterAJoinIsWaitedForAgain) {
  EXPECT_EQ(test::runLoop(spawnAfterJoin()), "");
}

TEST(ScopeEnd, ReturnsAtOnceForAnEndedScope) {
  auto [s, cancel] = Scope::root().withCancel();
  cancel();
  const auto t0 = Clock::now();
  const Error e = test::runLoop(scopeEnd(s));
  EXPECT_TRUE(e.is(errCanceled())) << e.text();
  EXPECT_LT(Clock::now() - t0, kBound);
}

TEST(ScopeEnd, CancelFromAnotherThreadWakesTheLoop) {
  test::LoopThread loop;
  auto [s, cancel] = Scope::root().withCancel();
  auto ended = loop.spawn(scopeEnd(s));
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout) << "returned before the end";
  cancel();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready) << "the end did not reach the loop";
  const Error e = ended.get();
  EXPECT_TRUE(e.is(errCanceled())) << e.text();
}

// The wait's timer ends the scope for everyone, hooks included.
TEST(ScopeEnd, KeepsTheDeadline) {
  for (const bool inherited : {false, true}) {
    SCOPED_TRACE(inherited ? "deadline of the parent" : "own deadline");
    auto [parent, cancelParent] = Scope::root().withTimeout(30ms);
    auto [child, cancelChild] = parent.withCancel();
    const Scope& s = inherited ? child : parent;
    bool hookRan = false;
    const ScopeHook hook = s.onEnd([&] { hookRan = true; });
    const auto t0 = Clock::now();
    const Error e = test::runLoop(scopeEnd(s));
    const auto elapsed = Clock::now() - t0;
    EXPECT_TRUE(e.is(errDeadlineExceeded())) << e.text();
    EXPECT_GE(elapsed, 25ms);
    EXPECT_LT(elapsed, kBound);
    EXPECT_TRUE(hookRan);
    cancelChild();
    cancelParent();
  }
}

Awaitable<std::size_t> endOrSleep(Scope s) {
  auto r = co_await (scopeEnd(s) || sleepFor(5ms));
  co_return r.index();
}

// A wait that lost its race lets go of the scope: ending the scope later
// does not reach for the loop, which is gone by then.
TEST(ScopeEnd, CancelledWaitLetsGoOfTheScope) {
  auto [s, cancel] = Scope::root().withCancel();
  EXPECT_EQ(test::runLoop(endOrSleep(s)), 1u);
  cancel();
  EXPECT_TRUE(s.ended());
}

Awaitable<Error> bodyUntil(Signal stop, bool& finished) {
  co_await stop.wait();
  co_await sleepFor(20ms);  // winding down takes a while
  finished = true;
  co_return Error::make("body ended");
}

Awaitable<void> recordShielded(Signal stop, int& cancels, bool& finished, Error& got,
                               bool& finishedFirst) {
  // Named, not a temporary of the co_await's expression: GCC 12 destroys
  // such a temporary lambda twice.
  std::function<void()> onCancel = [stop, &cancels]() mutable {
    ++cancels;
    stop.set();
  };
  got = co_await shielded(bodyUntil(stop, finished), std::move(onCancel));
  finishedFirst = finished;
}

Awaitable<std::string> shieldedGoesOnUntilTheBodyReturns() {
  const Executor ex = co_await asio::this_coro::executor;
  // Cancelled twice through a group: onCancel runs once, and the awaiting
  // coroutine gets the body's own result.
  {
    TaskGroup g(ex);
    Signal stop(ex);
    int cancels = 0;
    bool finished = false, finishedFirst = false;
    Error got;
    g.spawn(recordShielded(stop, cancels, finished, got, finishedFirst));
    co_await sleepFor(5ms);
    if (finished) co_return "the body ended without a cancellation";
    g.cancelAll();
    g.cancelAll();
    if (!co_await test::joinedWithin(g, kBound))
      co_return "the shielded wait did not end after onCancel";
    if (cancels != 1) co_return "onCancel ran " + std::to_string(cancels) + " times";
    if (!finishedFirst) co_return "the wait returned before the body";
    if (got.text() != "body ended") co_return "the result was \"" + got.text() + "\"";
  }
  // Losing a race: the race waits for the body too.
  {
    Signal stop(ex);
    int cancels = 0;
    bool finished = false;
    std::function<void()> onCancel = [stop, &cancels]() mutable {
      ++cancels;
      stop.set();
    };
    auto r = co_await (shielded(bodyUntil(stop, finished), std::move(onCancel)) || sleepFor(5ms));
    if (r.index() != 1) co_return "the body won the race";
    if (cancels != 1) co_return "onCancel ran " + std::to_string(cancels) + " times in a race";
    if (!finished) co_return "the race returned before the body";
  }
  co_return "";
}

TEST(Shielded, CancellationCallsOnCancelOnceAndWaitsForTheBody) {
  EXPECT_EQ(test::runLoop(shieldedGoesOnUntilTheBodyReturns()), "");
}

Awaitable<Error> returns(std::string text) {
  co_await sleepFor(1ms);
  co_return Error::make(std::move(text));
}

Awaitable<Error> throws() {
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

TEST(Shielded, WithoutCancellationReturnsTheBodysResult) {
  int cancels = 0;
  const Error e = test::runLoop(shielded(returns("done"), [&] { ++cancels; }));
  EXPECT_EQ(e.text(), "done");
  EXPECT_EQ(cancels, 0);
  const Error thrown = test::runLoop(shielded(throws(), [] {}));
  EXPECT_EQ(thrown.text(), "drel: the tunnel ended abnormally");
}

}  // namespace
}  // namespace drel
