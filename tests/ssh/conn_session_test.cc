// Session channels against a scripted peer: open, exec with want-reply,
// our EOF right after the start, standard output and refusals; and the
// answers of a node that replies after we stopped waiting.

#include "sdk/ssh/command.h"
#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

class SessionTest : public ConnTest {
 protected:
  void expectExec(std::uint32_t peerId, std::string_view command) {
    auto r = peer->expect<msg::ChannelRequest>();
    EXPECT_EQ(r.recipient, peerId);
    EXPECT_EQ(r.type, "exec");
    EXPECT_TRUE(r.wantReply);
    Bytes want;
    msg::encodeString(want, command);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), want);
  }

  // A global request answered by the peer: the connection still works.
  void expectConnectionWorks() {
    auto f = loop.spawn(client->sendRequest("keepalive@openssh.com"));
    auto g = peer->expect<msg::GlobalRequest>();
    EXPECT_EQ(g.name, "keepalive@openssh.com");
    peer->sendReply(true);
    auto r = await(f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(ended()) << endedWith().text();
  }
};

TEST_F(SessionTest, RunsTheCommandSendsEofAndReadsItsOutput) {
  std::uint32_t id = 0;
  auto ch = openSession(77, &id);
  ASSERT_TRUE(ch);
  auto out = streamOf(ch);
  auto started = loop.spawn(startCommand(*ch, "events"));
  expectExec(77, "events");
  peer->sendSmall(msg::kChannelSuccess, id);
  EXPECT_FALSE(await(started));
  EXPECT_EQ(peer->expect<msg::Eof>().recipient, 77u) << "no input: EOF right after the start";
  EXPECT_TRUE(loop.call(out->write(bytes("x")))) << "a write after our EOF";
  EXPECT_TRUE(peer->silent()) << "data sent after our EOF";

  // Output and standard error interleaved, then exit-status, EOF, CLOSE.
  Bytes m;
  peer->sendData(id, bytes("{\"type\":\"a\"}\n"));
  msg::encodeExtendedData(m, id, 1, bytes("warning\n"));
  peer->send(m);
  peer->sendData(id, bytes("{\"type\":\"b\"}\n"));
  msg::encodeChannelRequest(m, id, "exit-status", false, std::vector<std::uint8_t>{0, 0, 0, 0});
  peer->send(m);
  peer->sendSmall(msg::kEof, id);
  peer->sendSmall(msg::kClose, id);

  std::string text;
  std::uint8_t buf[5];
  for (int i = 0; i < 100; ++i) {
    auto n = readSome(*out, buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().is(errEOF())) << n.error().text();
      break;
    }
    text.append(buf, buf + *n);
  }
  EXPECT_EQ(text, "{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 77u);
  EXPECT_FALSE(loop.run([&] { return out->close(); })) << "closing after the peer's CLOSE";
  EXPECT_TRUE(peer->silent());
  EXPECT_EQ(liveChannels(), 0u);
}

TEST_F(SessionTest, RefusalsAreErrors) {
  // The peer refuses the channel itself.
  auto f = loop.spawn(client->openSession());
  auto o = peer->expect<msg::ChannelOpen>();
  Bytes m;
  msg::encodeOpenFailure(m, o.sender, msg::kAdministrativelyProhibited, "no sessions");
  peer->send(m);
  auto s0 = await(f);
  ASSERT_FALSE(s0.ok());
  EXPECT_EQ(s0.error().text(),
            "ssh: channel open refused by peer: administratively prohibited (\"no sessions\")");
  EXPECT_EQ(liveChannels(), 0u) << "a refused open frees its id at once";

  // The peer refuses the command; our side sends no EOF.
  std::uint32_t id = 0;
  auto ch = openSession(5, &id);
  ASSERT_TRUE(ch);
  auto started = loop.spawn(startCommand(*ch, "events"));
  expectExec(5, "events");
  peer->sendSmall(msg::kChannelFailure, id);
  Error e = await(started);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "ssh: exec request refused by peer");
  EXPECT_TRUE(peer->silent());
  EXPECT_FALSE(ended());
}

TEST_F(SessionTest, PeerRequestsWantingAReplyAreRefusedOnTheChannel) {
  std::uint32_t id = 0;
  auto ch = openSession(9, &id);
  Bytes m;
  msg::encodeChannelRequest(m, id, "keepalive@openssh.com", true);
  peer->send(m);
  auto r = peer->expect<msg::ChannelReply>();
  EXPECT_EQ(r.recipient, 9u);
  EXPECT_FALSE(r.success);
}

TEST_F(SessionTest, ChannelMessagesAfterCloseAreProtocolErrors) {
  std::uint32_t id = 0;
  auto ch = openSession(3, &id);
  loop.run([&] { ch->close(); });
  peer->expect<msg::Close>();
  // Until the peer's CLOSE, its data is still allowed (and dropped).
  peer->sendData(id, bytes("late"));
  peer->sendSmall(msg::kClose, id);
  peer->sendSmall(msg::kEof, id);
  ASSERT_TRUE(waitEnded());
  EXPECT_NE(endedWith().text().find("unknown channel"), std::string::npos) << endedWith().text();
}

// A request goes out, then we stop waiting for it: by closing its channel
// or by giving up on the call. The peer's reply, sent after that, finds no
// caller and is dropped; replies to later requests still go to their own.
Awaitable<Error> gaveUpOn(Channel& ch) {
  auto r = co_await (ch.request("exec", {}) || sleepFor(std::chrono::milliseconds(20)));
  if (r.index() == 0) co_return Error::make("the request was answered");
  co_return Error{};
}

TEST_F(SessionTest, ReplyToARequestNobodyWaitsForIsDropped) {
  struct Case {
    const char* name;
    bool closeChannel;
  };
  const Case cases[] = {{"channel closed", true}, {"caller gave up", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(MuxLimits{});
    std::uint32_t id = 0;
    auto ch = openSession(11, &id);
    ASSERT_TRUE(ch);
    if (c.closeChannel) {
      auto started = loop.spawn(startCommand(*ch, "events"));
      expectExec(11, "events");
      loop.run([&] { ch->close(); });
      EXPECT_EQ(peer->expect<msg::Close>().recipient, 11u);
      const Error e = await(started);
      EXPECT_TRUE(e.is(errConnClosed())) << e.text();
      // The reply was in flight when our CLOSE arrived; then the peer's
      // CLOSE follows.
      peer->sendSmall(msg::kChannelSuccess, id);
      peer->sendSmall(msg::kClose, id);
    } else {
      EXPECT_FALSE(loop.call(gaveUpOn(*ch)));
      EXPECT_EQ(peer->expect<msg::ChannelRequest>().recipient, 11u);
      peer->sendSmall(msg::kChannelSuccess, id);
      // The next request on the channel gets its own reply, not that one.
      auto next = loop.spawn(ch->request("exec", {}));
      EXPECT_EQ(peer->expect<msg::ChannelRequest>().recipient, 11u);
      peer->sendSmall(msg::kChannelFailure, id);
      auto r = await(next);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE(*r) << "took the reply meant for the abandoned request";
    }
    expectConnectionWorks();
  }
}

// openSession given up before the peer answers: a confirmation that comes
// later is answered with CLOSE at once, a refusal changes nothing, and in
// both cases the id comes back and the connection goes on.
Awaitable<bool> openGivenUp(Client& client) {
  auto r = co_await (client.openSession() || sleepFor(std::chrono::milliseconds(50)));
  co_return r.index() == 1;
}

TEST_F(SessionTest, AbandonedOpenIsClosedWhenTheConfirmationComesLate) {
  struct Case {
    const char* name;
    bool confirm;
  };
  const Case cases[] = {{"confirmed late", true}, {"refused late", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(MuxLimits{});
    auto gaveUp = loop.spawn(openGivenUp(*client));
    auto o = peer->expect<msg::ChannelOpen>();
    ASSERT_TRUE(await(gaveUp)) << "the open was answered without the peer";
    Bytes m;
    if (c.confirm) {
      msg::encodeOpenConfirmation(m, o.sender, 21, 1 << 20, 32768);
      peer->send(m);
      EXPECT_EQ(peer->expect<msg::Close>().recipient, 21u);
      // Data the peer sent before it saw our CLOSE is dropped.
      peer->sendData(o.sender, bytes("early"));
      peer->sendSmall(msg::kClose, o.sender);
    } else {
      msg::encodeOpenFailure(m, o.sender, msg::kConnectFailed, "too late");
      peer->send(m);
      EXPECT_TRUE(peer->silent());
    }
    expectConnectionWorks();
    EXPECT_EQ(liveChannels(), 0u);
  }
}

}  // namespace
}  // namespace drel::ssh::testing
