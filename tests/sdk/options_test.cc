// Options at their edges, through Forward against the local stack: the
// extreme start-up time limits, and the limit on open public connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::Running;
using test::Stack;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(OptionsTest, ExtremeConnectTimeoutsMeanNoLimit) {
  const struct {
    const char* what;
    Duration timeout;
  } cases[] = {
      {"the largest duration", Duration::max()},
      {"the most negative duration", Duration::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack = Stack::start();
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    EventLog log;
    Options o = stack->options(log);
    o.ConnectTimeout = c.timeout;
    Running run(*stack, log, echo->address(), stack->tuning(), o);
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout)
        << "Forward returned: " << run.result.get().text();
    EXPECT_EQ(test::echoed(stack->forwardAddress(), "up"), "up");
    EXPECT_FALSE(run.stop());
  }
}

TEST_F(OptionsTest, MaxConnectionsRefusesTheNextWhileTheLimitIsOpen) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  Options o = stack->options(log);
  o.MaxConnections = 3;
  Running run(*stack, log, echo->address(), stack->tuning(), o);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  const std::string forward = stack->forwardAddress();

  std::vector<test::ConnPtr> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(test::publicConnect(forward));
    ASSERT_TRUE(open.back());
    const std::string msg = "connection " + std::to_string(i);
    ASSERT_EQ(test::echoedOn(*open.back(), msg), msg);
  }
  // A fourth at the same time: the node's channel for it is refused, and
  // the node drops it without a byte.
  test::ConnPtr fourth = test::publicConnect(forward);
  ASSERT_TRUE(fourth);
  std::uint8_t byte;
  EXPECT_FALSE(fourth->read({&byte, 1}).ok()) << "the fourth connection got through";
  fourth->close();
  EXPECT_EQ(echo->accepted(), 3) << "the fourth reached the local service";
  // The three carry data all along.
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "still " + std::to_string(i);
    EXPECT_EQ(test::echoedOn(*open[i], msg), msg);
  }
  // Once one of them is closed, a new one is taken again (as soon as the
  // tunnel has seen the close).
  open[0]->close();
  const bool again =
      test::eventually([&] { return test::echoed(forward, "a new one") == "a new one"; }, 5s);
  EXPECT_TRUE(again) << "no new connection after one of three closed";
  EXPECT_EQ(log.count("reconnecting"), 0) << "events:" << log.describe();
  EXPECT_FALSE(run.stop());
}

}  // namespace
}  // namespace drel
