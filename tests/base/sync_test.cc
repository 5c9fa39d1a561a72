/*
 * Checks how threads block, hand over values and wake each other through signals, queues, select,
 * a one-time call and pooled tasks. Worker threads mostly capture the test's locals by reference,
 * so each test joins them, or waits for its tasks to end, before those locals go away. Short
 * sleeps only make it likely that the other side is already blocked. A lost wake-up would mostly
 * show as a join that never returns.
 */
#include "sdk/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "sdk/base/task.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(Signal, ClosesOnceAndReleasesEveryWaiter) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  // The comma makes each thread count itself only after wait() has returned.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { s.wait(), ++woke; });
  EXPECT_FALSE(s.waitFor(10ms));
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
  EXPECT_TRUE(s.closed());
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(Queue, UnbufferedSendWaitsForTaker) {
  Queue<int> q;
  int v = 1;
  EXPECT_FALSE(q.trySend(v)) << "nobody is receiving";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    q.send(2);
    sent = true;
  });
  // Gives the sender time to reach send(); with no buffer it must stay there until recv() takes
  // the 2.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.recv(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Queue, BufferedKeepsOrderAndBlocksWhenFull) {
  Queue<int> q(2);
  EXPECT_TRUE(q.send(1));
  EXPECT_TRUE(q.send(2));
  int three = 3;
  EXPECT_FALSE(q.trySend(three));
  std::thread t([&] { q.send(3); });
  EXPECT_EQ(q.recv(), 1);
  // Joining after a single recv() shows that one freed slot is enough to release the blocked
  // sender.
  t.join();
  EXPECT_EQ(q.recv(), 2);
  EXPECT_EQ(q.recv(), 3);
  EXPECT_EQ(q.tryRecv(), std::nullopt);
}

TEST(Queue, CloseRefusesSendersAndDrainsForReceivers) {
  Queue<int> q(1);
  q.send(7);
  // The buffer already holds 7, so this send waits until close() refuses it. If the thread starts
  // late and finds the queue closed, the result is the same. The 7 is still delivered, the 8 is
  // not.
  std::thread blocked([&] { EXPECT_FALSE(q.send(8)); });
  std::this_thread::sleep_for(10ms);
  q.close();
  blocked.join();
  EXPECT_EQ(q.recv(), 7);
  EXPECT_EQ(q.recv(), std::nullopt);
  EXPECT_FALSE(q.send(9));
}

TEST(Select, ReportsWhichCaseFired) {
  Signal a, b;
  Queue<int> q;
  std::optional<int> got;
  // The result is the position of the case in the argument list: neither `a` nor `q` is ready, so
  // the timeout at position 2 fires.
  EXPECT_EQ(select(onClosed(a), onRecv(q, got), onTimeout(5ms)), 2);
  b.close();
  EXPECT_EQ(select(onClosed(a), onClosed(b), onRecv(q, got)), 1);
  std::thread t([&] { q.send(5); });
  EXPECT_EQ(select(onClosed(a), onRecv(q, got)), 1);
  t.join();
  EXPECT_EQ(got, 5);
}

TEST(Select, SendNotChosenKeepsTheValue) {
  Queue<std::unique_ptr<int>> q;
  Signal stop;
  auto v = std::make_unique<int>(42);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.close();
  });
  // The value is passed as an lvalue and may be moved from only if the send wins. Nobody receives
  // here, so the signal at position 1 fires and `v` must still own its 42.
  EXPECT_EQ(select(onSend(q, v), onClosed(stop)), 1);
  t.join();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 42);
}

// Two sides that both wait in select: every value handed over arrives
// exactly once, and no value is lost when the other cases fire.
TEST(Select, RendezvousBetweenSelectsLosesNothing) {
  constexpr int kValues = 20000;
  Queue<int> q;
  Signal noise;  // never closed
  Queue<int> spare;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  Signal allSent;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        std::optional<int> got;
        // The very short timeouts here and in the senders make cases give up constantly, often
        // just as the other side is about to match them.
        const int which =
            select(onRecv(q, got), onClosed(noise), onTimeout(std::chrono::microseconds(50)));
        if (which == 0) {
          sum += *got;
          ++count;
        } else if (allSent.closed() && count.load() == kValues) {
          // Leaves only after a pass that received nothing, once the senders are done and all
          // values are counted.
          return;
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      // The three senders share out the values without overlap: sender 0 sends 1, 4, 7 and so on,
      // sender 1 sends 2, 5, 8.
      for (int v = s; v < kValues; v += 3) {
        int value = v + 1;
        for (;;) {
          std::optional<int> unused;
          if (select(onSend(q, value), onRecv(spare, unused),
                     onTimeout(std::chrono::microseconds(30))) == 0) {
            break;
          }
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  allSent.close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count, kValues);
  // The sum of 1 to 20000 is 200010000; together with the count it catches a loss that a duplicate
  // would hide.
  EXPECT_EQ(sum, static_cast<long>(kValues) * (kValues + 1) / 2);
}

TEST(Select, CloseRacingWaitersNeverLosesAWakeUp) {
  for (int round = 0; round < 500; ++round) {
    Signal s;
    Queue<int> q;
    std::thread t([&] {
      std::optional<int> v;
      select(onRecv(q, v), onClosed(s));
    });
    // Depending on timing, the close lands before, during or after the other thread's registration
    // in select; the rounds repeat to hit these orders.
    s.close();
    t.join();
  }
}

TEST(Once, SecondCallerWaitsForTheFirst) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> firstDone{false};
  std::thread a([&] {
    once.call([&] {
      std::this_thread::sleep_for(30ms);
      ++runs;
      firstDone = true;
    });
  });
  std::this_thread::sleep_for(5ms);
  std::thread b([&] {
    // Starts while the first call still sleeps, so it must wait for that call, skip its own
    // function and return false.
    EXPECT_FALSE(once.call([&] { ++runs; }));
    EXPECT_TRUE(firstDone) << "returned before the first call finished";
  });
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
}

TEST(Tasks, LiveCountComesBackDown) {
  const auto before = liveTasks();
  Signal release;
  // Each task holds its own copy of the signal, and closing the original releases them all.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(go([release] { release.wait(); }));
  EXPECT_GE(liveTasks(), before + 10);
  release.close();
  EXPECT_TRUE(waitTasksAtMost(before, 5s));
}

TEST(Tasks, RefusedTaskNeverRuns) {
  failNextTasksForTesting(1);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(go([&] { ran = true; }));
  EXPECT_TRUE(go([&] { ran = true; }));
  // The accepted task writes to a local, so it must have ended before `ran` is read and goes out
  // of scope.
  EXPECT_TRUE(waitTasksAtMost(0, 5s));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace drel
