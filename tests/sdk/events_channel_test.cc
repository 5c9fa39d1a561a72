// The node's events channel against a node that stalls it: one that never
// confirms the session channel, and one that never answers "exec". The
// reader gives up once its wait passes and leaves the connection as it
// was: nothing fails, the connection keeps serving, and a late answer is
// met with the channel's close. A node that refuses either is left at
// once, the same way. The test plays the node with plain packets
// (tests/ssh/plain_peer.h).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "sdk/node_events.h"
#include "tests/ssh/conn_fixture.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using ssh::testing::ConnTest;
using ssh::testing::Peer;
using test::await;
namespace msg = ssh::msg;

constexpr Duration kOpenWait = 100ms;
constexpr Duration kExecWait = 100ms;

// What the stalling node does once the client asked for the session
// channel; returns the channel's id on the client's side (for the late
// answer), or absent while the open was never confirmed.
struct Stall {
  const char* what;
  std::function<std::optional<std::uint32_t>(Peer&, const msg::ChannelOpen&)> stall;
  // The late answer the node finally sends for the client's channel.
  std::function<void(Peer&, std::uint32_t clientId)> late;
};

constexpr std::uint32_t kNodeId = 7;

// The node confirms the session channel and takes the client's "exec".
msg::ChannelRequest confirmAndTakeExec(Peer& p, const msg::ChannelOpen& open) {
  ssh::Bytes m;
  msg::encodeOpenConfirmation(m, open.sender, kNodeId, 1 << 20, 32768);
  p.send(m);
  auto req = p.expect<msg::ChannelRequest>();
  EXPECT_EQ(req.type, "exec");
  return req;
}

class EventsChannelTest : public ConnTest {
 protected:
  // A tunnel of the loop with these waits; its events are counted.
  std::shared_ptr<Tunnel> tunnel(Duration openWait = kOpenWait, Duration execWait = kExecWait) {
    TunnelTuning tuning;
    tuning.channelOpenTimeout = openWait;
    tuning.execTimeout = execWait;
    Options o;
    o.OnEvent = [this](Event) { ++events; };
    return loop.keep(loop.run([&] {
      return std::make_shared<Tunnel>(loop.executor(), o, "127.0.0.1:1", tuning,
                                      std::move(*TunnelFigures::attach(nullptr)));
    }));
  }

  // The connection still serves: a global request gets its answer.
  void expectServing() {
    auto r = loop.spawn(client->sendRequest("keepalive@openssh.com"));
    auto g = peer->expect<msg::GlobalRequest>();
    EXPECT_EQ(g.name, "keepalive@openssh.com");
    peer->sendReply(true);
    auto answer = await(r);
    EXPECT_TRUE(answer.ok() && *answer) << (answer.ok() ? "failure reply" : answer.error().text());
  }

  std::atomic<int> events{0};
};

// The node events reader, reporting failures into `failures`.
Awaitable<void> readEvents(std::shared_ptr<Tunnel> t, ssh::Client& client,
                           std::shared_ptr<std::atomic<int>> failures) {
  std::function<void(Error)> fail = [failures](Error) { ++*failures; };
  co_await events(std::move(t), client, std::move(fail));
}

TEST_F(EventsChannelTest, StalledNodeLeavesTheConnectionWithoutEvents) {
  const Stall stalls[] = {
      {"the session channel is never confirmed",
       [](Peer&, const msg::ChannelOpen&) { return std::optional<std::uint32_t>(); },
       [](Peer& p, std::uint32_t clientId) {
         ssh::Bytes m;
         msg::encodeOpenConfirmation(m, clientId, kNodeId, 1 << 20, 32768);
         p.send(m);
       }},
      {"exec is never answered",
       [](Peer& p, const msg::ChannelOpen& open) {
         EXPECT_TRUE(confirmAndTakeExec(p, open).wantReply);
         return std::optional<std::uint32_t>(open.sender);
       },
       [](Peer& p, std::uint32_t clientId) { p.sendSmall(msg::kChannelSuccess, clientId); }},
  };
  for (const auto& s : stalls) {
    SCOPED_TRACE(s.what);
    start(ssh::MuxLimits{});
    auto t = tunnel();
    auto failures = std::make_shared<std::atomic<int>>(0);
    const auto started = Clock::now();
    auto reading = loop.spawn(readEvents(t, *client, failures));

    const auto open = peer->expect<msg::ChannelOpen>();
    EXPECT_EQ(open.type, "session");
    const std::uint32_t clientId = open.sender;
    const bool confirmed = s.stall(*peer, open).has_value();

    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "the reader never gave up";
    await(reading);
    EXPECT_GE(Clock::now() - started, confirmed ? kExecWait : kOpenWait);
    if (confirmed) {
      // The reader closed the channel it gave up on.
      EXPECT_EQ(peer->expect<msg::Close>().recipient, kNodeId);
    }
    EXPECT_EQ(*failures, 0) << "the session was failed";
    EXPECT_FALSE(ended()) << endedWith().text();
    expectServing();

    // The node answers at last: a confirmation is met with a close, an
    // exec reply for the closed channel is dropped. Either way the
    // connection goes on and no event comes.
    s.late(*peer, clientId);
    if (!confirmed) {
      EXPECT_EQ(peer->expect<msg::Close>().recipient, kNodeId);
    }
    peer->sendSmall(msg::kClose, clientId);  // the node's side of the close
    EXPECT_FALSE(ended()) << endedWith().text();
    expectServing();
    EXPECT_EQ(events, 0);
  }
}

TEST_F(EventsChannelTest, RefusingNodeLeavesTheConnectionWithoutEvents) {
  const struct {
    const char* what;
    bool opened;  // the refusal comes after the channel was confirmed
    std::function<void(Peer&, const msg::ChannelOpen&)> refuse;
  } refusals[] = {
      {"the session channel is refused", false,
       [](Peer& p, const msg::ChannelOpen& open) {
         ssh::Bytes m;
         msg::encodeOpenFailure(m, open.sender, msg::kAdministrativelyProhibited, "no sessions");
         p.send(m);
       }},
      {"exec is refused", true,
       [](Peer& p, const msg::ChannelOpen& open) {
         confirmAndTakeExec(p, open);
         p.sendSmall(msg::kChannelFailure, open.sender);
       }},
  };
  // Waits far longer than the test: only the refusal can end the reader.
  constexpr Duration kLongWait = 60s;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    start(ssh::MuxLimits{});
    auto t = tunnel(kLongWait, kLongWait);
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto reading = loop.spawn(readEvents(t, *client, failures));

    const auto open = peer->expect<msg::ChannelOpen>();
    EXPECT_EQ(open.type, "session");
    r.refuse(*peer, open);
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "the reader waited on";
    await(reading);
    if (r.opened) {
      // The reader closed the channel of the refused command.
      EXPECT_EQ(peer->expect<msg::Close>().recipient, kNodeId);
      peer->sendSmall(msg::kClose, open.sender);
    }
    EXPECT_EQ(*failures, 0) << "the session was failed";
    EXPECT_FALSE(ended()) << endedWith().text();
    expectServing();
    EXPECT_EQ(liveChannels(), 0u);
    EXPECT_EQ(events, 0);
  }
}

}  // namespace
}  // namespace drel
