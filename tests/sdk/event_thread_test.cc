// The hand-off of events to the tunnel's event thread: a callback that
// blocks holds up only the coroutines that hand in events once the
// hand-off is full, never the loop, and the events reach it in the order
// they were handed in.

#include "sdk/event_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// The callback's side: records the events, and blocks on the first until
// released.
struct Reader {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool released = false;

  void onEvent(const Event& e) {
    std::unique_lock<std::mutex> lk(m);
    seen.push_back(e.Message);
    cv.notify_all();
    if (seen.size() == 1) cv.wait_for(lk, 10s, [&] { return released; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(m);
    return seen;
  }
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, 10s, [&] { return seen.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m);
    released = true;
    cv.notify_all();
  }
};

Awaitable<void> handIn(EventThread& events, int n, int& returned) {
  Event e;
  e.Message = std::to_string(n);
  co_await events.deliver(std::move(e));
  ++returned;
}

Awaitable<void> tick(int& ticks) {
  for (;;) {
    co_await sleepFor(5ms);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cs)) co_return;
    ++ticks;
  }
}

TEST(EventThread, FullHandOffHoldsUpOnlyTheEmittersAndKeepsTheOrder) {
  constexpr int kEvents = 6;
  constexpr std::size_t kBacklog = 2;
  // Outlive the loop, which the coroutines that use them run on.
  Reader reader;
  int returned = 0, ticks = 0;
  test::LoopThread loop;
  auto events = loop.keep(loop.run([&] {
    return std::make_unique<EventThread>(
        loop.executor(), [&reader](Event e) { reader.onEvent(e); }, kBacklog);
  }));
  auto tasks = loop.keep(loop.run([&] { return std::make_unique<TaskGroup>(loop.executor()); }));
  loop.run([&] {
    tasks->spawn(tick(ticks));
    for (int i = 0; i < kEvents; ++i) tasks->spawn(handIn(*events, i, returned));
  });
  struct Release {
    Reader& reader;
    ~Release() { reader.release(); }
  } release{reader};

  ASSERT_TRUE(reader.waitFor(1)) << "the first event never reached the callback";
  const int ticksBefore = loop.run([&] { return ticks; });
  std::this_thread::sleep_for(100ms);
  // The callback blocks in the first event; two more wait in the hand-off,
  // and the other emitters wait for room. The loop goes on meanwhile.
  EXPECT_EQ(reader.events(), std::vector<std::string>{"0"});
  EXPECT_EQ(loop.run([&] { return returned; }), 1 + static_cast<int>(kBacklog))
      << "emitters returned while the hand-off was full";
  EXPECT_GT(loop.run([&] { return ticks; }), ticksBefore + 5) << "the loop stood still";

  reader.release();
  ASSERT_TRUE(reader.waitFor(kEvents));
  EXPECT_EQ(reader.events(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  for (int i = 0; i < 500 && loop.run([&] { return returned; }) < kEvents; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(loop.run([&] { return returned; }), kEvents) << "emitters still wait";
  loop.run([&] { tasks->cancelAll(); });
  loop.call(tasks->join());
  loop.call(events->finish());
}

}  // namespace
}  // namespace drel
