#pragma once
// A client on the fake transport, with helpers that play the server's part
// of the common exchanges.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/connection.h"
#include "tests/ssh/fake_peer.h"

namespace drel::ssh::testing {

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return";
    std::abort();  // a hung call would hang the whole binary at exit
  }
  return f.get();
}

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
  void SetUp() override { start(ConnectionLimits{}); }
  void TearDown() override {
    if (client) client->close();
  }

  void start(const ConnectionLimits& limits) {
    if (client) client->close();
    peer = std::make_unique<Peer>();
    client = startClient(peer->transport(), limits, &conn);
  }

  std::uint32_t window() const { return conn->limits().channel.window; }

  // listenTcp("127.0.0.1:0") answered with `port`.
  std::unique_ptr<ForwardListener> listen(std::uint32_t port) {
    auto f = std::async(std::launch::async, [&] { return client->listenTcp("127.0.0.1:0"); });
    auto req = peer->expect<msg::GlobalRequest>();
    EXPECT_EQ(req.name, "tcpip-forward");
    std::uint8_t p[4] = {std::uint8_t(port >> 24), std::uint8_t(port >> 16),
                         std::uint8_t(port >> 8), std::uint8_t(port)};
    peer->sendReply(true, p);
    auto l = await(f);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? std::move(*l) : nullptr;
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
  // accepted; `ourId` receives our channel id.
  ConnPtr acceptOne(ForwardListener& l, std::uint32_t sender, std::uint32_t port,
                    std::uint32_t* ourId = nullptr, std::uint32_t window = 1 << 21,
                    std::uint32_t maxPacket = 32768) {
    sendForwardedOpen(sender, port, window, maxPacket);
    auto f = std::async(std::launch::async, [&] { return l.accept(); });
    auto conf = peer->expect<msg::OpenConfirmation>();
    EXPECT_EQ(conf.recipient, sender);
    if (ourId) *ourId = conf.sender;
    auto c = await(f);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  static Channel& channelOf(const ConnPtr& c) { return dynamic_cast<ChannelConn&>(*c).channel(); }

  std::unique_ptr<Peer> peer;
  std::shared_ptr<Client> client;
  std::shared_ptr<Connection> conn;
};

}  // namespace drel::ssh::testing
