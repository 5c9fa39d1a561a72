// Tracked and bridged connections.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/base/pipe.h"
#include "sdk/base/task.h"
#include "sdk/tunnel_internal.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// A connection that refuses deadlines and reports fixed addresses, like a
// forwarded SSH channel.
class ChannelLike final : public ConnWrapper {
 public:
  explicit ChannelLike(ConnPtr inner) : ConnWrapper(std::move(inner)) {}
  Error close() override {
    ++closes;
    return inner()->close();
  }
  NetAddr localAddr() const override { return {"tcp", "127.0.0.1:40000"}; }
  NetAddr remoteAddr() const override { return {"tcp", "203.0.113.7:5555"}; }
  Error setDeadline(Deadline) override { return Error::make("deadline not supported"); }
  Error setReadDeadline(Deadline) override { return Error::make("deadline not supported"); }
  Error setWriteDeadline(Deadline) override { return Error::make("deadline not supported"); }
  std::atomic<int> closes{0};
};

TEST(TrackedConn, ReleaseRunsOnceWhateverTheCloses) {
  auto [a, b] = memPipe();
  std::atomic<int> released{0};
  ConnPtr t = trackedConn(a, [&] { ++released; });
  EXPECT_FALSE(t->close());
  EXPECT_TRUE(t->close().is(errClosedPipe())) << "second close reports the inner result";
  EXPECT_EQ(released, 1);

  auto [c, d] = memPipe();
  ConnPtr t2 = trackedConn(c, [&] { ++released; });
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { t2->close(); });
  for (auto& th : closers) th.join();
  EXPECT_EQ(released, 2);
}

TEST(Bridge, AddressesDeadlinesAndClose) {
  const auto before = liveTasks();
  auto [userSide, nodeSide] = memPipe();
  auto channel = std::make_shared<ChannelLike>(userSide);
  std::atomic<int> released{0};
  ConnPtr tracked = trackedConn(channel, [&] { ++released; });
  ConnPtr bridged = bridge(tracked);

  EXPECT_EQ(bridged->localAddr().address, "127.0.0.1:40000");
  EXPECT_EQ(bridged->remoteAddr().address, "203.0.113.7:5555");
  EXPECT_TRUE(channel->setDeadline(Clock::now()));
  EXPECT_FALSE(bridged->setReadDeadline(Clock::now() + 20ms));
  std::uint8_t b;
  EXPECT_TRUE(bridged->read({&b, 1}).error().is(errTimeout())) << "deadlines work on the bridge";
  bridged->setReadDeadline(std::nullopt);

  // Bytes flow both ways.
  std::thread node([&, nodeSide = nodeSide] {
    const std::uint8_t hi[2] = {'h', 'i'};
    nodeSide->write(hi);
    std::uint8_t got[3];
    std::size_t n = 0;
    while (n < 3) {
      auto r = nodeSide->read({got + n, 3 - n});
      if (!r.ok()) break;
      n += *r;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "yes");
  });
  std::uint8_t two[2];
  std::size_t n = 0;
  while (n < 2) n += *bridged->read({two + n, 2 - n});
  EXPECT_EQ(two[0], 'h');
  const std::uint8_t yes[3] = {'y', 'e', 's'};
  EXPECT_FALSE(bridged->write(yes));
  node.join();

  // Closing the handed-out end closes the forwarded connection and
  // releases it once; the copy tasks end.
  bridged->close();
  EXPECT_TRUE(waitTasksAtMost(before, 5s));
  EXPECT_EQ(released, 1);
  EXPECT_GE(channel->closes, 1);
}

TEST(Bridge, ForwardedEndEndsTheUsersReads) {
  const auto before = liveTasks();
  auto [userSide, nodeSide] = memPipe();
  std::atomic<int> released{0};
  ConnPtr bridged = bridge(trackedConn(userSide, [&] { ++released; }));
  nodeSide->close();
  std::uint8_t b;
  EXPECT_TRUE(bridged->read({&b, 1}).error().is(errEOF()));
  bridged->close();
  EXPECT_TRUE(waitTasksAtMost(before, 5s));
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace drel
