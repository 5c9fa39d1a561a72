// Tracked and bridged connections.

#include <gtest/gtest.h>

#include "sdk/wrappers.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// A connection that refuses deadlines and reports fixed addresses, like a
// forwarded SSH channel.
class ChannelLike final : public ConnWrapper {
 public:
  explicit ChannelLike(ConnPtr inner) : ConnWrapper(std::move(inner)) {}
  Error close() override {
    // Counted before the inner close, so repeated calls are counted whatever the inner connection
    // returns.
    ++closes;
    return inner()->close();
  }
  // Made-up addresses that a pipe in memory would not report, so the bridge test can tell that
  // they were passed on from here.
  NetAddr localAddr() const override { return {"tcp", "127.0.0.1:40000"}; }
  NetAddr remoteAddr() const override { return {"tcp", "203.0.113.7:5555"}; }
  Error setDeadline(Deadline) override { return Error::make("deadline not supported"); }
  Error setReadDeadline(Deadline) override { return Error::make("deadline not supported"); }
  Error setWriteDeadline(Deadline) override { return Error::make("deadline not supported"); }
  int closes = 0;
};

// The view must stay valid while a write is suspended. The callers here pass string literals,
// which live as long as the program.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes, or fewer when the stream ends first.
Awaitable<std::string> readN(Conn& c, std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> buf(n);
  while (out.size() < n) {
    // Asks for no more than is missing, so later bytes stay in the stream: with n = 3 and "ye"
    // already read, the next read asks for one byte. The buffer is reused from its start because
    // its content has been copied out.
    auto r = co_await c.read({buf.data(), n - out.size()});
    if (!r.ok()) break;
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return out;
}

Awaitable<void> releaseRunsOnce() {
  const Executor ex = co_await asio::this_coro::executor;
  int released = 0;
  auto [a, b] = memPipe(ex);
  ConnPtr t = trackedConn(a, [&] { ++released; });
  // The checks in these coroutines are EXPECT ones, since a fatal ASSERT contains a plain return,
  // which a coroutine does not allow.
  EXPECT_FALSE(t->close());
  EXPECT_TRUE(t->close().is(errClosedPipe())) << "second close reports the inner result";
  for (int i = 0; i < 8; ++i) t->close();
  // Dropping the handle is one more chance for the callback to run again, so the count is checked
  // after it.
  t.reset();
  EXPECT_EQ(released, 1) << "after nine closes and the drop";

  // A tracked connection dropped without a close releases too, once.
  auto [c, d] = memPipe(ex);
  trackedConn(c, [&] { ++released; }).reset();
  EXPECT_EQ(released, 2);
}

TEST(TrackedConn, ReleaseRunsOnceWhateverTheCloses) {
  test::runLoop(releaseRunsOnce());
}

// The node's side of a bridged connection: sends "hi", expects "yes".
Awaitable<void> nodePeer(ConnPtr nodeSide) {
  const Error wrote = co_await nodeSide->write(bytes("hi"));
  EXPECT_FALSE(wrote) << wrote.text();
  const std::string got = co_await readN(*nodeSide, 3);
  EXPECT_EQ(got, "yes");
}

Awaitable<void> userPeer(ConnPtr bridged) {
  // Reads first because nodePeer writes first. If both sides began with a read, each would wait
  // for the other.
  const std::string got = co_await readN(*bridged, 2);
  EXPECT_EQ(got, "hi");
  const Error wrote = co_await bridged->write(bytes("yes"));
  EXPECT_FALSE(wrote) << wrote.text();
}

Awaitable<void> addressesDeadlinesAndClose() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto [userSide, nodeSide] = memPipe(ex);
  auto channel = std::make_shared<ChannelLike>(userSide);
  int released = 0;
  // The layers from the inside out are pipe end, channel, tracker and bridge. Closing the bridge
  // has to travel through all of them to reach the pipe.
  ConnPtr tracked = trackedConn(channel, [&] { ++released; });
  ConnPtr bridged = bridge(tracked, tasks);

  EXPECT_EQ(bridged->localAddr().address, "127.0.0.1:40000");
  EXPECT_EQ(bridged->remoteAddr().address, "203.0.113.7:5555");
  EXPECT_TRUE(channel->setDeadline(Clock::now()));
  // The channel below has just refused a deadline, so the bridge must keep this one itself.
  // Nothing has been sent yet, so the deadline is what ends the read.
  EXPECT_FALSE(bridged->setReadDeadline(Clock::now() + 20ms));
  std::uint8_t b;
  const auto timedOut = co_await bridged->read({&b, 1});
  EXPECT_TRUE(timedOut.error().is(errTimeout())) << "deadlines work on the bridge";
  // Cleared again, or the expired deadline would fail the reads of the exchange below.
  bridged->setReadDeadline(std::nullopt);

  // Bytes flow both ways.
  co_await (nodePeer(nodeSide) && userPeer(bridged));

  // Closing the handed-out end closes the forwarded connection and
  // releases it once; the copy tasks end.
  bridged->close();
  // Joined before the counters are read, as the copy tasks may still be closing the channel until
  // then.
  const bool ended = co_await test::joinedWithin(tasks, 5s);
  EXPECT_TRUE(ended) << tasks.size() << " copy tasks still run";
  EXPECT_EQ(released, 1);
  // At least one, because the tracker passes repeated closes on, as the test above shows; the
  // release alone is limited to one.
  EXPECT_GE(channel->closes, 1);
}

TEST(Bridge, AddressesDeadlinesAndClose) {
  test::runLoop(addressesDeadlinesAndClose());
}

Awaitable<void> forwardedEndEndsTheUsersReads() {
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto [userSide, nodeSide] = memPipe(ex);
  int released = 0;
  ConnPtr bridged = bridge(trackedConn(userSide, [&] { ++released; }), tasks);
  // The end has to cross the bridge: a copy task sees it on the tracked connection and must pass
  // it on to the user's side as an end of stream.
  nodeSide->close();
  std::uint8_t b;
  const auto end = co_await bridged->read({&b, 1});
  EXPECT_TRUE(end.error().is(errEOF())) << "read gave no end of stream";
  // The user's end is closed too, so that the copying in the other direction can finish before the
  // join.
  bridged->close();
  const bool ended = co_await test::joinedWithin(tasks, 5s);
  EXPECT_TRUE(ended) << tasks.size() << " copy tasks still run";
  EXPECT_EQ(released, 1);
}

TEST(Bridge, ForwardedEndEndsTheUsersReads) {
  test::runLoop(forwardedEndEndsTheUsersReads());
}

}  // namespace
}  // namespace drel
