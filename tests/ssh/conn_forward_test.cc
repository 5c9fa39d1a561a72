// Remote forwarding against a scripted peer: the tcpip-forward exchange,
// the hand-off of forwarded opens, what accept returns, rejections, the
// limits on what a node may make us hold, and closing a listener.

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using ForwardTest = ConnTest;

TEST_F(ForwardTest, ListenAsksForLoopbackPortZeroAndTakesTheAllocatedPort) {
  auto f = loop.spawn(client->listenTcp("127.0.0.1:0"));
  auto req = peer->expect<msg::GlobalRequest>();
  EXPECT_EQ(req.name, "tcpip-forward");
  EXPECT_TRUE(req.wantReply);
  // The received request is encoded again and compared as bytes with the expected one, so one
  // check covers the name, the reply flag, the address and port 0 together.
  Bytes want;
  msg::encodeForwardRequest(want, "tcpip-forward", true, "127.0.0.1", 0);
  Bytes got;
  msg::encodeGlobalRequest(got, req.name, req.wantReply, req.data);
  EXPECT_EQ(got, want);
  // The reply data is the allocated port as a big-endian 32-bit number: 0xa4 * 256 + 0x55 = 41984
  // + 85 = 42069, the port the listener must then report in place of the 0 it asked for.
  peer->sendReply(true, std::vector<std::uint8_t>{0, 0, 0xa4, 0x55});
  auto l = await(f);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto listener = loop.keep(std::move(*l));
  const NetAddr addr = loop.run([&] { return listener->addr(); });
  EXPECT_EQ(addr.address, "127.0.0.1:42069");
  EXPECT_EQ(addr.network, "tcp");
}

TEST_F(ForwardTest, ListenFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> answer;
    std::function<bool(const Error&)> check;
  };
  // Each row pairs what the peer does after the request with a check on the error. The last row
  // sends a success without data: since port 0 was requested, the reply is the only source for the
  // real port, so listening has to fail.
  const Case cases[] = {
      {"failure reply", [](Peer& p) { p.sendReply(false); },
       [](const Error& e) { return e == errForwardDenied(); }},
      {"transport error", [](Peer& p) { p.hangUp(); },
       [](const Error& e) { return e.is(errEOF()); }},
      {"success without a port", [](Peer& p) { p.sendReply(true); },
       [](const Error& e) { return e.text().find("port") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row begins on a new connection, because the row that hangs up leaves its own unable to
    // serve the next one.
    start(MuxLimits{});
    auto f = loop.spawn(client->listenTcp("127.0.0.1:0"));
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
  // Two channel numbers are in play. 5 is the peer's and appears as the recipient in what we send;
  // `id` receives ours, which the peer must use in its DATA and CLOSE.
  auto c = acceptOne(*l, 5, 7000, &id);
  ASSERT_TRUE(c);
  loop.run([&] {
    EXPECT_EQ(c->localAddr().address, "127.0.0.1:7000");
    EXPECT_EQ(c->remoteAddr().address, "203.0.113.7:40000");
  });

  peer->sendData(id, bytes("ping"));
  std::uint8_t buf[16];
  auto n = readSome(*c, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "ping");
  ASSERT_FALSE(loop.call(c->write(bytes("pong"))));
  auto d = peer->expect<msg::Data>();
  EXPECT_EQ(d.recipient, 5u);
  EXPECT_EQ(asText(d.data), "pong");

  // Closing sends CLOSE once; the peer's CLOSE then frees the id.
  EXPECT_FALSE(loop.run([&] { return c->close(); }));
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 5u);
  // close returns an error value, so true here means that the repeated call failed. It must not
  // put another CLOSE on the wire.
  EXPECT_TRUE(loop.run([&] { return c->close(); })) << "second close reports it";
  EXPECT_TRUE(readSome(*c, buf).error().is(errConnClosed()));
  EXPECT_TRUE(loop.call(c->write(bytes("x"))).is(errConnClosed()));
  EXPECT_EQ(liveChannels(), 1u) << "id held until the peer's CLOSE";
  peer->sendSmall(msg::kClose, id);
  // Wait until the reader has taken it: the next open reuses the id.
  std::uint32_t id2 = 0;
  auto c2 = acceptOne(*l, 6, 7000, &id2);
  EXPECT_EQ(id2, id);
  // Our CLOSE went out before the peer's arrived, so the peer's must be taken without an answer. A
  // second CLOSE from us would show up here as an unexpected message.
  EXPECT_TRUE(peer->silent());
}

// Both orders of closing are covered: `a` is closed by us first, `b` by the peer first. Reusing an
// id too early would let the peer's late messages for the old channel land in the new one.
TEST_F(ForwardTest, ChannelIdIsNotReusedBeforeBothSidesClosed) {
  auto l = listen(7000);
  std::uint32_t a = 0, b = 0, c = 0;
  auto ca = acceptOne(*l, 1, 7000, &a);
  loop.run([&] { ca->close(); });
  peer->expect<msg::Close>();
  auto cb = acceptOne(*l, 2, 7000, &b);
  EXPECT_NE(a, b) << "our CLOSE alone must not free the id";

  // Closed from the peer's side first: we answer with CLOSE.
  peer->sendSmall(msg::kClose, b);
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 2u);
  std::uint8_t buf[4];
  // The peer ended this channel, so reads and writes report the end of the stream. errConnClosed
  // is what a caller gets after its own close.
  EXPECT_TRUE(readSome(*cb, buf).error().is(errEOF()));
  EXPECT_TRUE(loop.call(cb->write(bytes("x"))).is(errEOF()));
  peer->sendSmall(msg::kClose, a);
  auto cc = acceptOne(*l, 3, 7000, &c);
  // By now CLOSE has gone both ways on both channels, so either id may be handed out again; the
  // test does not fix which one.
  EXPECT_TRUE(c == a || c == b) << c;
  EXPECT_FALSE(ended()) << endedWith().text();
}

TEST_F(ForwardTest, OpensWaitUnconfirmedAndAreAcceptedInArrivalOrder) {
  auto l = listen(7000);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The peer numbers its channels 20, 21 and 22 and gives originator ports 1000, 1001 and 1002,
    // so both the confirmation and the reported remote address show which open an accept took.
    sendForwardedOpen(20 + i, 7000, 1 << 20, 32768, "198.51.100.1", 1000 + i);
  }
  EXPECT_TRUE(peer->silent()) << "nothing confirmed before accept";
  std::vector<std::shared_ptr<Channel>> keep;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // accept is spawned and not waited for at once, so that the test can take the confirmation it
    // triggers from the peer before collecting the result.
    auto f = loop.spawn(l->accept());
    EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, 20 + i);
    auto c = await(f);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->remote.address, "198.51.100.1:" + std::to_string(1000 + i));
    keep.push_back(loop.keep(std::move(c->channel)));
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
    // A number of its own for each open, 50 to 53, ties the refusal to the open that caused it.
    ++sender;
  }
  // A forwarded open whose data is cut short.
  Bytes m;
  // The data stops before the four-byte length of its first string is complete. That costs the
  // peer this one channel and not the connection, as the check on ended() shows.
  msg::encodeChannelOpen(m, "forwarded-tcpip", 60, 1 << 20, 32768, bytes("\0\0"));
  peer->send(m);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 60u);
  EXPECT_FALSE(ended());
  // The listener still works.
  acceptOne(*l, 61, 7000);
}

// An originator address is a host name or a literal address: a longer one
// is refused at once and never queued; the longest allowed one goes
// through whole.
TEST_F(ForwardTest, OriginatorAddressLongerThan255BytesIsRefused) {
  auto l = listen(7000);
  std::uint32_t sender = 1;
  // 256 is the first length over the limit. These three opens use peer numbers 1 to 3, so the
  // allowed one below is number 4.
  for (std::size_t len : {256, 1000, 20000}) {
    SCOPED_TRACE(len);
    sendForwardedOpen(sender, 7000, 1 << 20, 32768, std::string(len, 'a'), 1);
    auto f = peer->expect<msg::OpenFailure>();
    EXPECT_EQ(f.recipient, sender);
    ++sender;
  }
  const std::string longest(255, 'b');
  sendForwardedOpen(sender, 7000, 1 << 20, 32768, longest, 4242);
  auto f = loop.spawn(l->accept());
  // Opens are accepted in arrival order, so had a refused one been queued, its number would come
  // back here and not 4.
  EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, sender) << "a refused open was queued";
  auto c = await(f);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->remote.address, longest + ":4242");
  auto keep = loop.keep(std::move(c->channel));
  EXPECT_FALSE(ended()) << endedWith().text();
}

// Open channels and opens waiting for accept count together against the
// limit. A channel closed by us alone still counts; once CLOSE has gone
// both ways its place is free again.
TEST_F(ForwardTest, OpensBeyondTheChannelLimitAreRefused) {
  MuxLimits limits;
  // Traced through: channels 1 and 2 are open and 3 is waiting, which makes three, so 4 is
  // refused. After our CLOSE for 1 the count is still three and 5 is refused. The peer's CLOSE
  // brings it down to two, and 6 fits.
  limits.maxChannels = 3;
  start(limits);
  auto l = listen(7000);
  std::uint32_t first = 0;
  auto a = acceptOne(*l, 1, 7000, &first);
  auto b = acceptOne(*l, 2, 7000);
  sendForwardedOpen(3, 7000, 1 << 20, 32768);  // waits for accept
  EXPECT_TRUE(peer->silent());

  auto expectRefused = [&](std::uint32_t sender) {
    sendForwardedOpen(sender, 7000, 1 << 20, 32768);
    auto f = peer->expect<msg::OpenFailure>();
    EXPECT_EQ(f.recipient, sender);
    EXPECT_EQ(f.reason, msg::kResourceShortage);
  };
  expectRefused(4);

  loop.run([&] { a->close(); });
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 1u);
  expectRefused(5);

  peer->sendSmall(msg::kClose, first);
  sendForwardedOpen(6, 7000, 1 << 20, 32768);
  // Silence means that the open was queued: a refusal would be sent at once, a confirmation not
  // before accept.
  EXPECT_TRUE(peer->silent()) << "the open after the close was refused";
  std::vector<std::shared_ptr<Channel>> keep;
  for (std::uint32_t want : {3u, 6u}) {
    auto f = loop.spawn(l->accept());
    EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, want);
    auto c = await(f);
    ASSERT_TRUE(c.ok()) << c.error().text();
    keep.push_back(loop.keep(std::move(c->channel)));
  }
  EXPECT_FALSE(ended()) << endedWith().text();
}

TEST_F(ForwardTest, ClosingTheListenerRefusesQueuedOpensAndCancelsTheForward) {
  auto queued = listen(7000);
  auto idle = listen(7001);
  sendForwardedOpen(30, 7000, 1 << 20, 32768);
  sendForwardedOpen(31, 7000, 1 << 20, 32768);
  // Nothing is queued on port 7001, so this accept stays blocked until its listener is closed
  // further down.
  auto blocked = loop.spawn(idle->accept());
  EXPECT_TRUE(peer->silent());

  EXPECT_FALSE(loop.run([&] { return queued->close(); }));
  // The order on the wire is checked too: first the refusals in arrival order, then the cancel
  // request, which asks for no reply.
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 30u);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 31u);
  auto g = peer->expect<msg::GlobalRequest>();
  Bytes want, got;
  msg::encodeForwardRequest(want, "cancel-tcpip-forward", false, "127.0.0.1", 7000);
  msg::encodeGlobalRequest(got, g.name, g.wantReply, g.data);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(loop.call(queued->accept()).error().is(errConnClosed()));
  EXPECT_TRUE(loop.run([&] { return queued->close(); })) << "second close reports it";

  EXPECT_FALSE(loop.run([&] { return idle->close(); }));
  auto r = await(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errConnClosed()));
  // Takes the cancel request for port 7001 off the peer's queue, so that the next message expected
  // is the refusal of open 32.
  peer->expect<msg::GlobalRequest>();

  // Opens for the old forwards are refused; the connection lives on.
  sendForwardedOpen(32, 7000, 1 << 20, 32768);
  EXPECT_EQ(peer->expect<msg::OpenFailure>().recipient, 32u);
  EXPECT_FALSE(ended());
}

TEST_F(ForwardTest, PendingOpensBeyondTheLimitAreRefused) {
  MuxLimits limits;
  limits.maxPendingOpens = 2;
  start(limits);
  auto l = listen(7000);
  for (std::uint32_t i = 0; i < 3; ++i) sendForwardedOpen(i, 7000, 1 << 20, 32768);
  auto f = peer->expect<msg::OpenFailure>();
  // Opens 0 and 1 fill the two waiting places, so the third, number 2, is refused. The two already
  // waiting are unaffected and are accepted below.
  EXPECT_EQ(f.recipient, 2u);
  EXPECT_EQ(f.reason, msg::kResourceShortage);
  std::vector<std::shared_ptr<Channel>> keep;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto a = loop.spawn(l->accept());
    EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, i);
    auto c = await(a);
    ASSERT_TRUE(c.ok());
    keep.push_back(loop.keep(std::move(c->channel)));
  }
}

}  // namespace
}  // namespace drel::ssh::testing
