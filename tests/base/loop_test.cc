// The loop's own tools: signals, notifiers, task groups and time limits.
// Each case runs a coroutine on a fresh loop and returns what went wrong,
// if anything.

#include "sdk/base/loop.h"

#include <gtest/gtest.h>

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

// The signal comes by value, and the copy shares its state with the caller's: a set() on the
// original has to wake this wait. The count is a reference into the spawning coroutine, which
// therefore joins the task before it returns.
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
  // Gives the spawned tasks time to reach their wait. Without it the count would be 0 simply
  // because none had started.
  co_await sleepFor(5ms);
  if (woken != 0) co_return "a waiter returned before the set";
  sig.set();
  // A second set() must change nothing: each waiter still counts once.
  sig.set();
  if (!sig.isSet()) co_return "isSet() is false after set()";
  if (!co_await test::joinedWithin(g, kBound))
    co_return std::to_string(woken) + " of 3 waiters woke";
  // Once set, a wait returns at once.
  auto late = co_await (sig.wait() || sleepFor(kBound));
  // The index names the side of the || that finished first: 0 is the wait, 1 the sleep.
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
  // Two waits are now pending on one signal. The sleep wins this race, which cancels only the wait
  // in it; the spawned one has to stay.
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
  // The signal is created and queried on the loop's thread through run(). Only setFromAnyThread()
  // is called from outside it.
  auto sig = loop.keep(loop.run([&] { return std::make_shared<Signal>(loop.executor()); }));
  auto waiter = loop.spawn(waitOn(sig));
  // Still waiting after 10 ms, so the wake-up checked below comes from the set and not from an
  // early return.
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
  // Here a notifier differs from a signal: the notification just sent is used up, so a new wait
  // has to lose against the sleep.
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

// A failing task has to count as ended, and its exception must stay out of join(): thrown from
// there, it would skip the checks that follow.
Awaitable<void> throwAfter(Duration d) {
  co_await sleepFor(d);
  throw std::runtime_error("task failed");
}

Awaitable<std::string> joinWaitsForAll() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup g(ex);
  co_await g.join();  // no task: returns at once
  bool done[3] = {};
  // The longest task, 30 ms, is neither the first nor the last one spawned. A join that waited
  // only for the last would return after about 15 ms, with done[1] still false.
  const auto start = Clock::now();
  g.spawn(sleepThenMark(5ms, done[0]));
  g.spawn(sleepThenMark(30ms, done[1]));
  g.spawn(throwAfter(10ms));
  g.spawn(sleepThenMark(15ms, done[2]));
  // This coroutine has not given up the loop since the first spawn, so no task can have ended yet
  // and all four must be counted.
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

// The wait is itself a race, so a cancellation has to reach both sides. If only the signal's side
// ended, the timer would hold the task for an hour.
Awaitable<void> signalOrTimer(Signal s) {
  co_await (s.wait() || sleepFor(1h));
}

Awaitable<std::string> cancelAllEndsWaitingTasks() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup g(ex);
  Signal never(ex);
  Notifier quiet(ex);
  // One task for each kind of wait: a timer, a signal, a notifier and a race of two. None would
  // end by itself within kBound, so a finished join can only be the work of cancelAll().
  g.spawn(sleepFor(1h));
  g.spawn(never.wait());
  g.spawn(waitNotified(quiet));
  g.spawn(signalOrTimer(never));
  co_await sleepFor(5ms);
  if (g.size() != 4) co_return "a task ended before the cancellation";
  g.cancelAll();
  // cancelAll() is followed by a join because the tasks still have to run to their end. The sleep
  // bounds it, so a stuck task gives a message with the remaining count instead of a hang.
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
  // Losing the race cancels this join but not the task it waits for, so the group can be joined
  // once more after go.set().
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

Awaitable<void> waitThroughThenMark(Signal sig, bool& woke) {
  co_await sig.waitThrough();
  woke = true;
}

Awaitable<std::string> waitThroughOutlastsCancellation() {
  const Executor ex = co_await asio::this_coro::executor;
  Signal sig(ex);
  TaskGroup g(ex);
  bool woke = false;
  g.spawn(waitThroughThenMark(sig, woke));
  co_await sleepFor(5ms);
  // Cancels the task while it waits, after the 5 ms that let it get there. The next 20 ms give a
  // wrongly ended wait time to show itself in woke.
  g.cancelAll();
  co_await sleepFor(20ms);
  if (woke) co_return "a cancellation ended the wait";
  sig.set();
  if (!co_await test::joinedWithin(g, kBound)) co_return "the set did not end the wait";
  // A joined group alone proves little: a task that left its wait by an exception would also have
  // ended, but with woke still false.
  if (!woke) co_return "the waiter ended without returning from the wait";
  co_return "";
}

TEST(Signal, WaitThroughOutlastsACancellationAndEndsAtTheSet) {
  EXPECT_EQ(test::runLoop(waitThroughOutlastsCancellation()), "");
}

Awaitable<Error> returnsAfter(Duration d, Error e) {
  co_await sleepFor(d);
  co_return e;
}

// Waits for the signal; cancelled, says so.
Awaitable<Error> untilSet(Signal sig) {
  co_await sig.wait();
  // The wait can end by the set or by a cancellation, and isSet() tells the two apart.
  if (!sig.isSet()) co_return ErrCanceled();
  co_return Error{};
}

Awaitable<void> pause(Duration d) {
  co_await sleepFor(d);
}

// The result leaves through a reference because the caller runs this in a race against a sleep and
// still needs it when the sleep wins.
Awaitable<void> recordWithin(Signal never, Duration limit, Error& out) {
  out = co_await within(untilSet(never), limit);
}

Awaitable<std::string> withinCases() {
  const Executor ex = co_await asio::this_coro::executor;
  const Error done = Error::make("done");
  {
    const Error r = co_await within(returnsAfter(1ms, done), kBound);
    if (!(r == done)) co_return "an operation within its limit gave \"" + r.text() + "\"";
  }
  {
    // The signal is never set, so untilSet() would itself report a cancellation when it is cut
    // off. within() has to turn that into the time-out, since it was the limit that ended it.
    const Signal never(ex);
    const auto t0 = Clock::now();
    const Error r = co_await within(untilSet(never), 20ms);
    const auto took = Clock::now() - t0;
    if (!(r == errTimeout())) co_return "past its limit: \"" + r.text() + "\", not the time-out";
    if (took < 20ms || took > kBound) co_return "the time-out did not come at the limit";
  }
  {
    // No limit: a slow operation is waited for.
    const Error r = co_await within(returnsAfter(20ms, done), Duration::zero());
    if (!(r == done)) co_return "without a limit: \"" + r.text() + "\"";
  }
  {
    const Error r = co_await within(pause(1ms), kBound);
    // pause() yields nothing, so within() has only its own outcome to report: an empty Error when
    // the limit was kept.
    if (r) co_return "an operation without a result gave \"" + r.text() + "\"";
  }
  {
    // The awaiting coroutine loses a race: the cancellation, not a time-out.
    const Signal never(ex);
    // Starts empty, so the comparison with ErrCanceled() also fails if recordWithin() ends without
    // storing a result. The limit of 2 s is far beyond the 5 ms of the sleep and cannot be what
    // ends the wait.
    Error r;
    const auto t0 = Clock::now();
    co_await (recordWithin(never, kBound, r) || sleepFor(5ms));
    if (Clock::now() - t0 > kBound) co_return "the cancelled wait went on";
    if (!(r == ErrCanceled())) co_return "cancelled: \"" + r.text() + "\"";
  }
  co_return "";
}

TEST(Within, ResultTimeOutOrCancellation) {
  EXPECT_EQ(test::runLoop(withinCases()), "");
}

}  // namespace
}  // namespace drel
