// Remote forwarding against a scripted peer: the tcpip-forward exchange,
// the hand-off of forwarded opens, what accept returns, rejections, and
// closing a listener.

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using ForwardTest = ConnTest;

TEST_F(ForwardTest, ListenAsksForLoopbackPortZeroAndTakesTheAllocatedPort) {
  auto f = std::async(std::launch::async, [&] { return client->listenTcp("127.0.0.1:0"); });
  auto req = peer->expect<msg::GlobalRequest>();
  EXPECT_EQ(req.name, "tcpip-forward");
  EXPECT_TRUE(req.wantReply);
  Bytes want;
  msg::encodeForwardRequest(want, "tcpip-forward", true, "127.0.0.1", 0);
  Bytes got;
  msg::encodeGlobalRequest(got, req.name, req.wantReply, req.data);
  EXPECT_EQ(got, want);
  peer->sendReply(true, std::vector<std::uint8_t>{0, 0, 0xa4, 0x55});
  auto l = await(f);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->addr().address, "127.0.0.1:42069");
  EXPECT_EQ((*l)->addr().network, "tcp");
}

TEST_F(ForwardTest, ListenFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> answer;
    std::function<bool(const Error&)> check;
  };
  const Error reset = Error::make("connection reset");
  const Case cases[] = {
      {"failure reply", [](Peer& p) { p.sendReply(false); },
       [](const Error& e) { return e == errForwardDenied(); }},
      {"transport error", [&](Peer& p) { p.breakWith(reset); },
       [&](const Error& e) { return e == reset; }},
      {"success without a port", [](Peer& p) { p.sendReply(true); },
       [](const Error& e) { return e.text().find("port") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(ConnectionLimits{});
    auto f = std::async(std::launch::async, [&] { return client->listenTcp("127.0.0.1:0"); });
    peer->expect<msg::GlobalRequest>();
    c.answer(*peer);
    auto l = await(f);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(c.check(l.error())) << l.error().text();
  }
  EXPECT_EQ(errForwardDenied().text(), "ssh: tcpip-forward request denied by peer");
}

TEST_F(ForwardTest, AcceptedConnectionCarriesDataAndTheOriginatorsAddress) {
  auto l = listen(7000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 5, 7000, &id);
  EXPECT_EQ(c->localAddr().address, "127.0.0.1:7000");
  EXPECT_EQ(c->remoteAddr().address, "203.0.113.7:40000");
  EXPECT_TRUE(c->setDeadline(Clock::now()));
  EXPECT_TRUE(c->setReadDeadline(std::nullopt));
  EXPECT_TRUE(c->setWriteDeadline(Clock::now()));

  peer->sendData(id, bytes("ping"));
  std::uint8_t buf[16];
  auto n = c->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "ping");
  ASSERT_FALSE(c->write(bytes("pong")));
  auto d = peer->expect<msg::Data>();
  EXPECT_EQ(d.recipient, 5u);
  EXPECT_EQ(asText(d.data), "pong");

  // Closing sends CLOSE once; the peer's CLOSE then frees the id.
  EXPECT_FALSE(c->close());
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 5u);
  EXPECT_TRUE(c->close()) << "second close reports it";
  EXPECT_TRUE(c->read(buf).error().is(errConnClosed()));
  EXPECT_TRUE(c->write(bytes("x")).is(errConnClosed()));
  EXPECT_EQ(conn->liveChannels(), 1u) << "id held until the peer's CLOSE";
  peer->sendSmall(msg::kClose, id);
  // Wait until the reader has taken it: the next open reuses the id.
  std::uint32_t id2 = 0;
  auto c2 = acceptOne(*l, 6, 7000, &id2);
  EXPECT_EQ(id2, id);
  EXPECT_TRUE(peer->silent());
}

TEST_F(ForwardTest, ChannelIdIsNotReusedBeforeBothSidesClosed) {
  auto l = listen(7000);
  std::uint32_t a = 0, b = 0, c = 0;
  auto ca = acceptOne(*l, 1, 7000, &a);
  ca->close();
  peer->expect<msg::Close>();
  auto cb = acceptOne(*l, 2, 7000, &b);
  EXPECT_NE(a, b) << "our CLOSE alone must not free the id";

  // Closed from the peer's side first: we answer with CLOSE.
  peer->sendSmall(msg::kClose, b);
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 2u);
  std::uint8_t buf[4];
  EXPECT_TRUE(cb->read(buf).error().is(errEOF()));
  EXPECT_TRUE(cb->write(bytes("x")).is(errEOF()));
  peer->sendSmall(msg::kClose, a);
  auto cc = acceptOne(*l, 3, 7000, &c);
  EXPECT_TRUE(c == a || c == b) << c;
  EXPECT_FALSE(client->done().closed()) << client->err().text();
}

TEST_F(ForwardTest, OpensWaitUnconfirmedAndAreAcceptedInArrivalOrder) {
  auto l = listen(7000);
  for (std::uint32_t i = 0; i < 3; ++i) {
    sendForwardedOpen(20 + i, 7000, 1 << 20, 32768, "198.51.100.1", 1000 + i);
  }
  EXPECT_TRUE(peer->silent()) << "nothing confirmed before accept";
  std::vector<ConnPtr> keep;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto f = std::async(std::launch::async, [&] { return l->accept(); });
    EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, 20 + i);
    auto c = await(f);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->remoteAddr().address, "198.51.100.1:" + std::to_string(1000 + i));
    keep.push_back(*c);
  }
}

TEST_F(ForwardTest, OpensNobodyListensForAreRefused) {
  auto l = listen(7000);
  struct Case {
    const char* name;
    std::string_view type;
    std::uint32_t port;
    std::string_view bound;
    std::uint32_t reason;
  };
  const Case cases[] = {
      {"session from the server", "session", 7000, "127.0.0.1", msg::kUnknownChannelType},
      {"x11", "x11", 7000, "127.0.0.1", msg::kUnknownChannelType},
      {"unknown port", "forwarded-tcpip", 7001, "127.0.0.1", msg::kAdministrativelyProhibited},
      {"other address", "forwarded-tcpip", 7000, "0.0.0.0", msg::kAdministrativelyProhibited},
  };
  std::uint32_t sender = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sendForwardedOpen(sender, c.port, 1 << 20, 32768, "192.0.2.1", 1, c.type, c.bound);
    auto f = peer->expect<msg::OpenFailure>();
    EXPECT_EQ(f.recipient, sender);
    EXPECT_EQ(f.reason, c.reason);
    ++sender;
  }
  // A forwarded open whose data is cut short.
  Bytes m;
  msg::encodeChannelOpen(m, "forwarded-tcpip", 60, 1 << 20, 32768, bytes("\0\0"));
  peer->send(m);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 60u);
  EXPECT_FALSE(client->done().closed());
  // The listener still works.
  acceptOne(*l, 61, 7000);
}

TEST_F(ForwardTest, ClosingTheListenerRefusesQueuedOpensAndCancelsTheForward) {
  auto queued = listen(7000);
  auto idle = listen(7001);
  sendForwardedOpen(30, 7000, 1 << 20, 32768);
  sendForwardedOpen(31, 7000, 1 << 20, 32768);
  auto blocked = std::async(std::launch::async, [&] { return idle->accept(); });
  EXPECT_TRUE(peer->silent());

  EXPECT_FALSE(queued->close());
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 30u);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 31u);
  auto g = peer->expect<msg::GlobalRequest>();
  Bytes want, got;
  msg::encodeForwardRequest(want, "cancel-tcpip-forward", false, "127.0.0.1", 7000);
  msg::encodeGlobalRequest(got, g.name, g.wantReply, g.data);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(queued->accept().error().is(errConnClosed()));
  EXPECT_TRUE(queued->close()) << "second close reports it";

  EXPECT_FALSE(idle->close());
  auto r = await(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errConnClosed()));
  peer->expect<msg::GlobalRequest>();

  // Opens for the old forwards are refused; the connection lives on.
  sendForwardedOpen(32, 7000, 1 << 20, 32768);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 32u);
  EXPECT_FALSE(client->done().closed());
}

TEST_F(ForwardTest, PendingOpensBeyondTheLimitAreRefused) {
  ConnectionLimits limits;
  limits.maxPendingOpens = 2;
  start(limits);
  auto l = listen(7000);
  for (std::uint32_t i = 0; i < 3; ++i) sendForwardedOpen(i, 7000, 1 << 20, 32768);
  auto f = peer->expect<msg::OpenFailure>();
  EXPECT_EQ(f.recipient, 2u);
  EXPECT_EQ(f.reason, msg::kResourceShortage);
  std::vector<ConnPtr> keep;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto a = std::async(std::launch::async, [&] { return l->accept(); });
    EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, i);
    auto c = await(a);
    ASSERT_TRUE(c.ok());
    keep.push_back(*c);
  }
}

}  // namespace
}  // namespace drel::ssh::testing
