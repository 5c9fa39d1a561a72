// Session channels against a scripted peer: open, exec with want-reply,
// our EOF right after the start, standard output and refusals.

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

class SessionTest : public ConnTest {
 protected:
  // newSession confirmed by the peer as its channel `peerId`; returns our id.
  std::unique_ptr<SessionChannel> open(std::uint32_t peerId, std::uint32_t* ourId) {
    auto f = std::async(std::launch::async, [&] { return client->newSession(); });
    auto o = peer->expect<msg::ChannelOpen>();
    EXPECT_EQ(o.type, "session");
    EXPECT_GE(o.window, 2u * 1024 * 1024);
    EXPECT_EQ(o.maxPacket, 32u * 1024);
    *ourId = o.sender;
    Bytes m;
    msg::encodeOpenConfirmation(m, o.sender, peerId, 1 << 20, 32768);
    peer->send(m);
    auto s = await(f);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  void expectExec(std::uint32_t peerId, std::string_view command) {
    auto r = peer->expect<msg::ChannelRequest>();
    EXPECT_EQ(r.recipient, peerId);
    EXPECT_EQ(r.type, "exec");
    EXPECT_TRUE(r.wantReply);
    Bytes want;
    msg::encodeString(want, command);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), want);
  }
};

TEST_F(SessionTest, RunsTheCommandSendsEofAndReadsItsOutput) {
  std::uint32_t id = 0;
  auto s = open(77, &id);
  auto out = s->stdoutStream();
  ASSERT_TRUE(out.ok());
  auto started = std::async(std::launch::async, [&] { return s->start("events"); });
  expectExec(77, "events");
  peer->sendSmall(msg::kChannelSuccess, id);
  EXPECT_FALSE(await(started));
  EXPECT_EQ(peer->expect<msg::Eof>().recipient, 77u) << "no input: EOF right after the start";
  EXPECT_TRUE((*out)->write(bytes("x")));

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
    auto n = (*out)->read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().is(errEOF())) << n.error().text();
      break;
    }
    text.append(buf, buf + *n);
  }
  EXPECT_EQ(text, "{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
  EXPECT_EQ(peer->expect<msg::Close>().recipient, 77u);
  EXPECT_FALSE(s->close()) << "closing after the peer's CLOSE";
  EXPECT_TRUE(peer->silent());
  EXPECT_EQ(conn->liveChannels(), 0u);
}

TEST_F(SessionTest, RefusalsAreErrors) {
  // The peer refuses the channel itself.
  auto f = std::async(std::launch::async, [&] { return client->newSession(); });
  auto o = peer->expect<msg::ChannelOpen>();
  Bytes m;
  msg::encodeOpenFailure(m, o.sender, msg::kAdministrativelyProhibited, "no sessions");
  peer->send(m);
  auto s0 = await(f);
  ASSERT_FALSE(s0.ok());
  EXPECT_EQ(s0.error().text(),
            "ssh: channel open refused by peer: administratively prohibited (\"no sessions\")");
  EXPECT_EQ(conn->liveChannels(), 0u) << "a refused open frees its id at once";

  // The peer refuses the command; our side sends no EOF.
  std::uint32_t id = 0;
  auto s = open(5, &id);
  auto started = std::async(std::launch::async, [&] { return s->start("events"); });
  expectExec(5, "events");
  peer->sendSmall(msg::kChannelFailure, id);
  Error e = await(started);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "ssh: exec request refused by peer");
  EXPECT_TRUE(peer->silent());
  EXPECT_TRUE(s->start("events")) << "only one start";
  EXPECT_FALSE(client->done().closed());
}

TEST_F(SessionTest, StdoutIsTakenOnceAndBeforeTheStart) {
  std::uint32_t id = 0;
  auto s = open(1, &id);
  ASSERT_TRUE(s->stdoutStream().ok());
  EXPECT_FALSE(s->stdoutStream().ok());
  auto s2 = open(2, &id);
  auto started = std::async(std::launch::async, [&] { return s2->start("true"); });
  expectExec(2, "true");
  peer->sendSmall(msg::kChannelSuccess, id);
  EXPECT_FALSE(await(started));
  EXPECT_FALSE(s2->stdoutStream().ok());
}

TEST_F(SessionTest, PeerRequestsWantingAReplyAreRefusedOnTheChannel) {
  std::uint32_t id = 0;
  auto s = open(9, &id);
  Bytes m;
  msg::encodeChannelRequest(m, id, "keepalive@openssh.com", true);
  peer->send(m);
  auto r = peer->expect<msg::ChannelReply>();
  EXPECT_EQ(r.recipient, 9u);
  EXPECT_FALSE(r.success);
}

TEST_F(SessionTest, ChannelMessagesAfterCloseAreProtocolErrors) {
  std::uint32_t id = 0;
  auto s = open(3, &id);
  s->close();
  peer->expect<msg::Close>();
  // Until the peer's CLOSE, its data is still allowed (and dropped).
  peer->sendData(id, bytes("late"));
  peer->sendSmall(msg::kClose, id);
  peer->sendSmall(msg::kEof, id);
  ASSERT_TRUE(client->done().waitFor(kWait));
  EXPECT_NE(client->err().text().find("unknown channel"), std::string::npos)
      << client->err().text();
}

}  // namespace
}  // namespace drel::ssh::testing
