// Integrity under load: many forwarded connections at once through Forward
// to a local echo service, every byte checked, also while the node
// connection is cut.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoTunnel;

constexpr int kConnections = 100;
constexpr std::size_t kBytes = 4 << 20;

std::string pattern(int seed) {
  std::string s(kBytes, '\0');
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed) * 7919 + 1);
  for (std::size_t i = 0; i < s.size(); i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < s.size(); ++j)
      s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

struct Transfer {
  std::string sent;
  std::string received;
  bool complete = false;
};

// Sends the pattern through one public connection and reads the echo.
Transfer roundTrip(const std::string& forward, int seed) {
  Transfer t;
  t.sent = pattern(seed);
  auto c = test::dialTcp(forward, 5s);
  if (!c.ok()) return t;
  test::ConnPtr conn = *c;
  conn->setDeadline(Clock::now() + 120s);
  std::thread writer([&] {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.sent.data());
    for (std::size_t off = 0; off < t.sent.size(); off += 256 * 1024) {
      if (conn->write({p + off, std::min<std::size_t>(256 * 1024, t.sent.size() - off)})) return;
    }
  });
  std::vector<std::uint8_t> buf(64 * 1024);
  t.received.reserve(kBytes);
  while (t.received.size() < kBytes) {
    auto n = conn->read(buf);
    if (!n.ok()) break;
    t.received.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  t.complete = t.received.size() == kBytes;
  conn->close();
  writer.join();
  return t;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

// kConnections round trips at once, their seeds counting from `firstSeed`.
std::vector<std::future<Transfer>> startTransfers(const std::string& forward, int firstSeed) {
  std::vector<std::future<Transfer>> transfers;
  for (int i = 0; i < kConnections; ++i) {
    transfers.push_back(std::async(std::launch::async, roundTrip, forward, firstSeed + i));
  }
  return transfers;
}

// Under this load a keepalive's reply queues behind megabytes of channel
// data in both directions, and more so on a slow or busy machine.
void lateKeepalives(TunnelTuning& tuning) {
  tuning.keepAliveTimeout = 20s;
}

TEST_F(LoadTest, HundredConnectionsEveryByteChecked) {
  auto tunnel = EchoTunnel::start(lateKeepalives);
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  const std::string forward = stack->forwardAddress();

  auto transfers = startTransfers(forward, 0);
  int complete = 0;
  for (int i = 0; i < kConnections; ++i) {
    const Transfer t = transfers[i].get();
    EXPECT_TRUE(t.complete) << "connection " << i << " got " << t.received.size() << " bytes";
    EXPECT_TRUE(t.received == t.sent.substr(0, t.received.size())) << "wrong bytes on " << i;
    complete += t.complete;
  }
  EXPECT_EQ(complete, kConnections);
  EXPECT_EQ(log.count("reconnecting"), 0) << "events:" << log.describe();
  EXPECT_FALSE(run->stop());
}

TEST_F(LoadTest, CutNodeConnectionNeverDeliversWrongBytes) {
  auto tunnel = EchoTunnel::start(lateKeepalives);
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  const std::string forward = stack->forwardAddress();

  auto transfers = startTransfers(forward, 1000);
  // Cut the node connection while the transfers run.
  for (int i = 0; i < 200 && echo->accepted() < kConnections / 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
  for (int i = 0; i < kConnections; ++i) {
    const Transfer t = transfers[i].get();
    EXPECT_TRUE(t.received == t.sent.substr(0, t.received.size())) << "wrong bytes on " << i;
  }
  // The tunnel comes back and carries traffic again.
  ASSERT_TRUE(log.waitFor("reconnected"));
  const Transfer after = roundTrip(stack->waitForwardAfter(forward), 7);
  EXPECT_TRUE(after.complete);
  EXPECT_TRUE(after.received == after.sent);
  EXPECT_FALSE(run->stop());
}

}  // namespace
}  // namespace drel
