// The supervisor end to end, with a real sshd as the node and a control
// plane in the test process, on short time settings: which answers end a
// tunnel and which are retried, the back-off delays, and the banner that
// is shown once in a tunnel's life.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoTunnel;
using test::EventLog;
using test::HTTPReply;
using test::HTTPRequest;
using test::Stack;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

// Ends the node's side of the tunnel's current connection once `type`
// has been reported `count` times, so that the tunnel reconnects.
void dropConnectionAfter(Stack& stack, EventLog& log, std::string_view type, int count) {
  ASSERT_TRUE(log.waitFor(type, count)) << "events:" << log.describe();
  ASSERT_FALSE(stack.node().signalSessions(SIGKILL));
}

// A 404 without a service code ends a tunnel that was never up (see
// TunnelTest.PermanentControlPlaneAnswersEndStartUp); once the tunnel has
// been up, the same answer is taken for a passing fault and retried.
TEST_F(SupervisorTest, NotFoundWithoutCodeIsRetriedOnceTheTunnelWasUp) {
  test::TunnelStackOptions opts;
  opts.script = [](const HTTPRequest&, int call) -> std::optional<HTTPReply> {
    if (call == 1) return test::reply(404);
    return std::nullopt;
  };
  auto tunnel = EchoTunnel::start(nullptr, opts);
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  dropConnectionAfter(*stack, log, "connected", 1);
  ASSERT_TRUE(log.waitFor("reconnected")) << "events:" << log.describe();
  const auto events = log.all();
  ASSERT_EQ(log.types(), (std::vector<std::string>{"banner", "connected", "reconnecting",
                                                   "reconnecting", "reconnected"}));
  const auto* se = events[3].Err.as<ServerError>();
  ASSERT_NE(se, nullptr) << events[3].Err.text();
  EXPECT_EQ(se->Status, 404);
  EXPECT_EQ(se->Code, "");
  EXPECT_FALSE(IsPermanent(events[3].Err));
  EXPECT_EQ(stack->connectRequests().size(), 3u);
  EXPECT_FALSE(run->stop());
}

// While attempts keep failing the delay grows: drawn from [1, 2), [1, 3),
// [1, 5), [1, 9) and then [1, 15] units. A session that came up starts it
// over at [1, 2).
TEST_F(SupervisorTest, BackOffGrowsWhileAttemptsFailAndStartsOverAfterASessionThatCameUp) {
  constexpr int kFailuresFirst = 9;  // the base reaches its top after four
  constexpr int kFailuresLater = 2;
  test::TunnelStackOptions opts;
  opts.script = [](const HTTPRequest&, int call) -> std::optional<HTTPReply> {
    const bool fails =
        call < kFailuresFirst || (call > kFailuresFirst && call <= kFailuresFirst + kFailuresLater);
    if (fails) return test::reply(503);
    return std::nullopt;
  };
  Duration u{};
  auto tunnel = EchoTunnel::start([&](TunnelTuning& t) { u = t.backoffUnit; }, opts);
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  dropConnectionAfter(*stack, log, "connected", 1);
  ASSERT_TRUE(log.waitFor("reconnected")) << "events:" << log.describe();
  EXPECT_FALSE(run->stop());

  std::vector<Duration> delays;
  for (const Event& e : log.all()) {
    if (e.Type == EventType::Reconnecting) delays.push_back(e.RetryIn);
  }
  // Each failure, then the lost connection, then the later failures.
  const std::vector<Duration> below = {2 * u,  3 * u,  5 * u,  9 * u, 16 * u, 16 * u,
                                       16 * u, 16 * u, 16 * u, 2 * u, 3 * u,  5 * u};
  ASSERT_EQ(delays.size(), below.size()) << "events:" << log.describe();
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], u) << "delay " << i;
    EXPECT_LT(delays[i], below[i]) << "delay " << i;
    EXPECT_LE(delays[i], 15 * u) << "delay " << i;
  }
  // With the base at its top, five draws all below two units would be a
  // base that never grew (a chance of 1 in 15^5 otherwise).
  EXPECT_TRUE(std::any_of(delays.begin() + 4, delays.begin() + 9, [&](Duration d) {
    return d >= 2 * u;
  })) << "the base did not grow";
}

// The banner is shown once in a tunnel's life: not for an answer without
// one, then for the first answer that has one, and never again.
TEST_F(SupervisorTest, BannerIsShownOnceEvenWhenTheFirstAnswerHadNone) {
  test::TunnelStackOptions opts;
  opts.banners = {"", "first banner", "second banner"};
  auto tunnel = EchoTunnel::start(nullptr, opts);
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  dropConnectionAfter(*stack, log, "connected", 1);
  dropConnectionAfter(*stack, log, "reconnected", 1);
  ASSERT_TRUE(log.waitFor("reconnected", 2)) << "events:" << log.describe();
  EXPECT_FALSE(run->stop());
  EXPECT_EQ(log.types(), (std::vector<std::string>{"connected", "reconnecting", "banner",
                                                   "reconnected", "reconnecting", "reconnected"}));
  for (const Event& e : log.all()) {
    if (e.Type != EventType::Banner) continue;
    EXPECT_EQ(e.Message, "first banner");
  }
}

}  // namespace
}  // namespace drel
