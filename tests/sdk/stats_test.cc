// A tunnel's figures (<drel/stats.h>) as a caller reads them while the
// tunnel runs on the real stack: its state, its sessions, its connections
// and their bytes, refusals, failures, the keepalive and the control
// plane; read from another thread all along.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::Running;
using test::Stack;

// The figures a failure message shows.
std::string describe(const StatsSnapshot& s) {
  return "state " + std::string(TunnelStateName(s.State)) + ", sessions " +
         std::to_string(s.Sessions) + ", reconnects " + std::to_string(s.Reconnects) + ", open " +
         std::to_string(s.ConnectionsOpen) + ", accepted " + std::to_string(s.ConnectionsAccepted) +
         ", refused " + std::to_string(s.RefusedByLimit) + "/" + std::to_string(s.RefusedByBudget) +
         ", local failures " + std::to_string(s.LocalFailures) + ", bytes " +
         std::to_string(s.BytesIn) + " in " + std::to_string(s.BytesOut) + " out, keepalives " +
         std::to_string(s.KeepAliveRTTs.Total()) + ", last error \"" + s.LastError + "\"";
}

// Waits until the figures satisfy `ok`; false, with them in the failure
// message, when they do not within 10 s.
template <class Pred>
::testing::AssertionResult figuresReach(const TunnelStats& stats, Pred ok) {
  if (test::eventually([&] { return ok(stats.Snapshot()); }, 10s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "figures: " << describe(stats.Snapshot());
}

// Reads the figures on a thread of its own as fast as it can while the
// tunnel works, and notes any total that went backwards.
class Reader {
 public:
  explicit Reader(const TunnelStats& stats)
      : thread_([this, &stats] {
          StatsSnapshot last;
          for (int i = 0; i < 1'000'000 && !stop_.load(); ++i) {
            const StatsSnapshot s = stats.Snapshot();
            if (s.BytesIn < last.BytesIn || s.BytesOut < last.BytesOut ||
                s.ConnectionsAccepted < last.ConnectionsAccepted ||
                s.KeepAliveRTTs.Total() < last.KeepAliveRTTs.Total()) {
              backwards_ = true;
            }
            last = s;
            ++reads_;
            std::this_thread::sleep_for(50us);
          }
        }) {}
  // Stops reading; true when every total only grew.
  bool finish() {
    stop_ = true;
    thread_.join();
    return !backwards_ && reads_ > 0;
  }

 private:
  std::atomic<bool> stop_{false};
  bool backwards_ = false;
  long reads_ = 0;
  std::thread thread_;
};

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(StatsTest, FollowConnectionsBytesRefusalsAndKeepalives) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  auto stats = std::make_shared<TunnelStats>();
  EXPECT_EQ(stats->Snapshot().State, TunnelState::Starting);
  EventLog log;
  Options o = stack->options(log);
  o.MaxConnections = 2;
  o.Stats = stats;
  Reader reader(*stats);
  Running run(*stack, log, echo->address(), stack->tuning(), o);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
    return s.State == TunnelState::Connected && s.Sessions == 1 && s.ConnectedFor > 0s &&
           s.ControlPlaneCall > 0s;
  }));

  // Two connections, each carrying a message of its own size both ways.
  const std::string forward = stack->forwardAddress();
  std::vector<test::ConnPtr> open;
  std::uint64_t carried = 0;
  for (const std::size_t size : {1000, 300000}) {
    open.push_back(test::publicConnect(forward));
    ASSERT_TRUE(open.back());
    const std::string msg(size, static_cast<char>('a' + open.size()));
    ASSERT_EQ(test::echoedOn(*open.back(), msg), msg);
    carried += size;
  }
  EXPECT_TRUE(figuresReach(*stats, [&](const StatsSnapshot& s) {
    return s.ConnectionsOpen == 2 && s.ConnectionsAccepted == 2 && s.BytesIn == carried &&
           s.BytesOut == carried;
  }));
  // A third while two are open: refused by the limit, never accepted.
  test::ConnPtr third = test::publicConnect(forward);
  ASSERT_TRUE(third);
  std::uint8_t byte;
  EXPECT_FALSE(third->read({&byte, 1}).ok()) << "the third connection got through";
  third->close();
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
    return s.RefusedByLimit == 1 && s.ConnectionsAccepted == 2 && s.RefusedByBudget == 0;
  }));

  // One ends: one fewer open, the totals stay.
  open[0]->close();
  EXPECT_TRUE(figuresReach(*stats, [&](const StatsSnapshot& s) {
    return s.ConnectionsOpen == 1 && s.ConnectionsAccepted == 2 && s.BytesIn == carried;
  }));
  // The keepalive runs every 200 ms: a few round trips, each in the
  // histogram and the last one shown.
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
    return s.KeepAliveRTTs.Total() >= 3 && s.KeepAliveRTT > 0s &&
           s.KeepAliveRTTs.Sum >= s.KeepAliveRTT;
  }));
  open[1]->close();
  EXPECT_FALSE(run.stop());

  const StatsSnapshot end = stats->Snapshot();
  EXPECT_EQ(end.State, TunnelState::Ended) << describe(end);
  EXPECT_EQ(end.ConnectedFor, 0s);
  EXPECT_EQ(end.ConnectionsOpen, 0) << describe(end);
  EXPECT_EQ(end.Reconnects, 0u) << describe(end);
  EXPECT_EQ(end.LastError, "") << describe(end);
  EXPECT_TRUE(reader.finish()) << "a total went backwards while read from another thread";
}

// The tunnel-wide budget is the caller's Options.MaxBufferedBytes: behind a
// local service that takes one connection and reads nothing, its sender
// and newcomers that send as much fill the budget, a newcomer is then
// refused for it, and once the service reads, every byte of the first
// sender arrives whole.
TEST_F(StatsTest, BudgetFromTheOptionsRefusesWhileTheServiceReadsNothing) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  // A Unix socket: the kernel holds little for it, whatever the machine's
  // TCP buffers grow to, so the tunnel's own buffers fill soon.
  const std::string path = "/tmp/drel-budget-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto service = test::listenUnix(path);
  ASSERT_TRUE(service.ok());
  auto stats = std::make_shared<TunnelStats>();
  EventLog log;
  Options o = stack->options(log);
  o.Stats = stats;
  o.MaxBufferedBytes = 1 << 20;
  Running run(*stack, log, "unix://" + path, stack->tuning(), o);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();

  // Each sender has more than the kernel's buffers on both sides of the
  // tunnel take.
  std::string sent(24 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4093);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sent.data()),
                                            sent.size());
  const std::string forward = stack->forwardAddress();
  test::ConnPtr sender = test::publicConnect(forward);
  ASSERT_TRUE(sender);
  auto local = (*service)->accept();
  ASSERT_TRUE(local.ok());
  (*local)->setReadDeadline(Clock::now() + 30s);
  std::thread writer([&] { EXPECT_FALSE(sender->write(bytes)); });

  // Newcomers (never accepted by the service) send until nothing more is
  // taken, until the tunnel turns one away.
  std::vector<test::ConnPtr> newcomers;
  for (int i = 0; i < 64 && stats->Snapshot().RefusedByBudget == 0; ++i) {
    test::ConnPtr c = test::publicConnect(forward);
    if (!c) break;
    c->setWriteDeadline(Clock::now() + 200ms);
    (void)c->write(bytes.first(8 << 20));
    newcomers.push_back(c);
  }
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) { return s.RefusedByBudget > 0; }));
  for (auto& c : newcomers) c->close();

  const std::string got = test::readN(**local, sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes held for the budget arrived changed";
  EXPECT_FALSE(run.stop());
  ::unlink(path.c_str());
}

TEST_F(StatsTest, LostSessionAndMissingServiceAreCountedWithTheirErrors) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string dead = (*l)->addr().address;
  (*l)->close();
  auto stats = std::make_shared<TunnelStats>();
  EventLog log;
  Options o = stack->options(log);
  o.Stats = stats;
  Running run(*stack, log, dead, stack->tuning(), o);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();

  // No local service: accepted, failed, and no longer open.
  test::ConnPtr c = test::publicConnect(stack->forwardAddress());
  ASSERT_TRUE(c);
  std::uint8_t byte;
  EXPECT_FALSE(c->read({&byte, 1}).ok());
  c->close();
  ASSERT_TRUE(log.waitFor("local_error"));
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
    return s.LocalFailures == 1 && s.ConnectionsAccepted == 1 && s.ConnectionsOpen == 0;
  }));

  // The node goes: one reconnect, a second session, and the lost one's
  // error kept.
  const std::string first = stack->forwardAddress();
  ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
  ASSERT_TRUE(log.waitFor("reconnected")) << "events:" << log.describe();
  EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
    return s.State == TunnelState::Connected && s.Sessions == 2 && s.Reconnects == 1 &&
           s.LastError.starts_with("drel: connection to node lost");
  }));
  EXPECT_FALSE(run.stop());
  EXPECT_EQ(stats->Snapshot().State, TunnelState::Ended);
}

TEST_F(StatsTest, RefusedStartUpEndsWithItsErrorAndTheCallsDuration) {
  test::TunnelStackOptions opts;
  opts.script = [](const test::HTTPRequest&, int) {
    return std::optional<test::HTTPReply>(test::reply(
        401, R"({"code":"Unauthorized","error":"invalid API key","request_id":"r1"})", {}));
  };
  auto stack = Stack::start(opts);
  ASSERT_TRUE(stack);
  auto stats = std::make_shared<TunnelStats>();
  EventLog log;
  Options o = stack->options(log);
  o.Stats = stats;
  Running run(*stack, log, "127.0.0.1:9", stack->tuning(), o);
  ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.result.get().text(), "drel: invalid API key (request id r1)");
  const StatsSnapshot s = stats->Snapshot();
  EXPECT_EQ(s.State, TunnelState::Ended) << describe(s);
  EXPECT_EQ(s.Sessions, 0u);
  EXPECT_EQ(s.Reconnects, 0u) << "a permanent error is not retried";
  EXPECT_EQ(s.LastError, "drel: invalid API key (request id r1)");
  EXPECT_GT(s.ControlPlaneCall, 0s);
}

// One TunnelStats, one tunnel at a time: a second Forward with it is
// refused while the first runs, and one after the first counts from zero.
TEST_F(StatsTest, ServeOneTunnelAtATimeAndStartFromZero) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  auto stats = std::make_shared<TunnelStats>();
  EventLog log;
  Options o = stack->options(log);
  o.Stats = stats;
  {
    Running first(*stack, log, echo->address(), stack->tuning(), o);
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    ASSERT_EQ(test::echoed(stack->forwardAddress(), "one"), "one");
    const Error second = Forward(Scope::root(), echo->address(), o, stack->tuning());
    EXPECT_EQ(second.text(), "drel: Options.Stats is in use by another tunnel");
    EXPECT_TRUE(figuresReach(*stats, [](const StatsSnapshot& s) {
      return s.State == TunnelState::Connected && s.ConnectionsAccepted == 1;
    })) << "the refused Forward touched the running tunnel's figures";
    EXPECT_FALSE(first.stop());
  }
  EXPECT_EQ(stats->Snapshot().ConnectionsAccepted, 1u);
  EventLog again;
  Running next(*stack, again, echo->address(), stack->tuning(), [&] {
    Options n = stack->options(again);
    n.Stats = stats;
    return n;
  }());
  ASSERT_TRUE(again.waitFor("connected")) << "events:" << again.describe();
  const StatsSnapshot s = stats->Snapshot();
  EXPECT_EQ(s.ConnectionsAccepted, 0u) << describe(s);
  EXPECT_EQ(s.Sessions, 1u) << describe(s);
  EXPECT_FALSE(next.stop());
}

}  // namespace
}  // namespace drel
