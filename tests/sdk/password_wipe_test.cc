// The node's password leaves no copy in memory once the node has taken
// it: none in the blocks a tunnel frees on the way (the connect answer's
// body, the JSON tree, the answer record, the dial's configuration, the
// authentication request), none in what a running tunnel holds. This
// binary watches its heap (tests/support/heap_watch.h); the tunnel runs on
// the test's own thread, the control plane on a thread of its own and the
// node in sshd.

#include <gtest/gtest.h>
#include <unistd.h>

#include "sdk/forwarding.h"
#include "tests/sdk/stack.h"
#include "tests/support/heap_watch.h"
#include "tests/support/loop.h"

namespace {

// Before anything uses libcrypto.
const bool cryptoHooked = drel::test::watchLibcrypto();

}  // namespace

namespace drel {
namespace {

// Waits until the tunnel is up, then counts the blocks that hold the
// password.
Awaitable<int> liveCopiesOnceUp(test::EventLog& log, const test::HeapWatch& watch) {
  for (int i = 0; i < 2000 && log.count("connected") == 0; ++i) co_await sleepFor(10ms);
  co_return watch.live();
}

// Brings a tunnel up on this thread, counts the blocks that hold the
// password while it is up, and ends it again.
Awaitable<Result<int>> liveCopiesWhileUp(Options o, TunnelTuning tuning, test::EventLog& log,
                                         const test::HeapWatch& watch) {
  auto run = forward("127.0.0.1:9", std::move(o), std::move(tuning));
  auto count = liveCopiesOnceUp(log, watch);
  auto r = co_await (std::move(run) || std::move(count));
  if (r.index() == 0) co_return Error::wrap("the tunnel ended before it was up", std::get<0>(r));
  co_return std::get<1>(r);
}

TEST(PasswordWipe, NoCopyOfTheNodePasswordStaysOnceTheNodeHasIt) {
  ASSERT_TRUE(cryptoHooked);
  ASSERT_EQ(::geteuid(), 0u) << "this test starts sshd and creates a user: run it as root";
  auto stack = test::Stack::start();
  ASSERT_TRUE(stack);
  test::EventLog log;
  const Options o = stack->options(log);
  const TunnelTuning tuning = stack->tuning();
  const test::HeapWatch watch({stack->node().password()});
  auto live = test::runLoop(liveCopiesWhileUp(o, tuning, log, watch));
  ASSERT_TRUE(live.ok()) << live.error().text();
  EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected"}));
  EXPECT_EQ(*live, 0) << "blocks of the running tunnel that hold the password";
  EXPECT_EQ(watch.freed(), 0) << "blocks freed with the password in them";
}

}  // namespace
}  // namespace drel
