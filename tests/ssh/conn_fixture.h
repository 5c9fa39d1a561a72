#pragma once
// A client on its own event loop, connected to a scripted peer, with
// helpers that play the server's part of the common exchanges. The test's
// thread plays the server; the client's objects are touched on the loop
// only (loop.spawn for coroutines, loop.run for the rest).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/mux.h"
#include "tests/ssh/plain_peer.h"
#include "tests/support/loop.h"

namespace drel::ssh::testing {

using test::await;

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { start(MuxLimits{}); }
  void TearDown() override { stop(); }

  void start(const MuxLimits& limits) {
    stop();
    auto [sock, peerEnd] = test::socketPair(loop.executor());
    peer = std::make_unique<Peer>(peerEnd);
    client = loop.run([&, s = std::move(sock)]() mutable {
      return std::make_shared<Client>(Transport::withoutHandshake(std::move(s)), limits);
    });
    running = loop.spawn(client->run());
  }
  // Closes the client and waits until its connection has ended.
  void stop() {
    if (!client) return;
    loop.run([&] { client->close(); });
    await(running);
    loop.run([&] { client.reset(); });
    peer.reset();
  }
  // Whether the connection has ended, and why.
  bool ended() {
    return loop.run([&] { return client->closed(); });
  }
  Error endedWith() {
    return loop.run([&] { return client->err(); });
  }
  // Waits until the connection has ended.
  bool waitEnded() { return running.wait_for(kWait) == std::future_status::ready; }

  std::uint32_t window() {
    return loop.run([&] { return client->mux().limits().channel.window; });
  }
  // Channels holding an id: open, half closed, or waiting for the peer.
  std::size_t liveChannels() {
    return loop.run([&] { return client->mux().liveChannels(); });
  }
  // Bytes of receive buffer a channel holds now.
  std::size_t bufferOf(const ChannelConn& c) {
    return loop.run([&] { return c.channel()->bufferCapacity(); });
  }

  // listenTcp("127.0.0.1:0") answered with `port`.
  std::shared_ptr<ForwardListener> listen(std::uint32_t port) {
    auto f = loop.spawn(client->listenTcp("127.0.0.1:0"));
    auto req = peer->expect<msg::GlobalRequest>();
    EXPECT_EQ(req.name, "tcpip-forward");
    std::uint8_t p[4] = {std::uint8_t(port >> 24), std::uint8_t(port >> 16),
                         std::uint8_t(port >> 8), std::uint8_t(port)};
    peer->sendReply(true, p);
    auto l = await(f);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? loop.keep(std::move(*l)) : nullptr;
  }

  void sendForwardedOpen(std::uint32_t sender, std::uint32_t port, std::uint32_t window,
                         std::uint32_t maxPacket, std::string_view origin = "203.0.113.7",
                         std::uint32_t originPort = 40000,
                         std::string_view type = "forwarded-tcpip",
                         std::string_view bound = "127.0.0.1") {
    Bytes data, m;
    msg::encodeForwardedTcpip(data, bound, port, origin, originPort);
    msg::encodeChannelOpen(m, type, sender, window, maxPacket, data);
    peer->send(m);
  }

  // A forwarded connection the peer opened as channel `sender` and we
  // accepted; `ourId` receives our channel id. The connection is a stream
  // on the loop (read and write it through loop.spawn).
  std::shared_ptr<ChannelConn> acceptOne(ForwardListener& l, std::uint32_t sender,
                                         std::uint32_t port, std::uint32_t* ourId = nullptr,
                                         std::uint32_t window = 1 << 21,
                                         std::uint32_t maxPacket = 32768) {
    sendForwardedOpen(sender, port, window, maxPacket);
    auto f = loop.spawn(l.accept());
    auto conf = peer->expect<msg::OpenConfirmation>();
    EXPECT_EQ(conf.recipient, sender);
    if (ourId) *ourId = conf.sender;
    auto c = await(f);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return nullptr;
    return loop.keep(loop.run(
        [&] { return std::make_shared<ChannelConn>(std::move(c->channel), c->local, c->remote); }));
  }

  // openSession() confirmed by the peer as its channel `peerId`; `ourId`
  // receives our channel id.
  std::shared_ptr<Channel> openSession(std::uint32_t peerId, std::uint32_t* ourId = nullptr) {
    auto f = loop.spawn(client->openSession());
    auto o = peer->expect<msg::ChannelOpen>();
    EXPECT_EQ(o.type, "session");
    EXPECT_EQ(o.window, window());
    EXPECT_EQ(o.maxPacket, loop.run([&] { return client->mux().limits().channel.maxPacket; }));
    if (ourId) *ourId = o.sender;
    Bytes m;
    msg::encodeOpenConfirmation(m, o.sender, peerId, 1 << 20, 32768);
    peer->send(m);
    auto s = await(f);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? loop.keep(std::move(*s)) : nullptr;
  }
  // A stream over a channel, made and dropped on the loop.
  std::shared_ptr<ChannelConn> streamOf(std::shared_ptr<Channel> ch) {
    return loop.keep(loop.run([&] {
      return std::make_shared<ChannelConn>(std::move(ch), NetAddr{"tcp", "local"},
                                           NetAddr{"tcp", "remote"});
    }));
  }

  // Reads once from a stream on the loop.
  Result<std::size_t> readSome(Conn& c, std::span<std::uint8_t> buf) {
    return loop.call(c.read(buf));
  }

  // The loop outlives everything that runs on it: declared first.
  test::LoopThread loop;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<Client> client;
  std::future<Error> running;
};

}  // namespace drel::ssh::testing
