// Global requests against a scripted peer: ordering under concurrency,
// failure replies, requests from the peer, and how the end of the
// connection ends every pending call.

#include <functional>

#include "sdk/ssh/command.h"
#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using RequestTest = ConnTest;

// The peer's answer for a request name: success for names of even hash.
bool answerFor(std::string_view name) {
  // Peer and caller each work out the answer from the name alone, so they need no shared table. A
  // reply that reaches the wrong caller shows up when the two names have different answers.
  return std::hash<std::string_view>{}(name) % 2 == 0;
}

// One caller: its requests one after another, each checked against the
// reply it got.
Awaitable<void> caller(Client& client, int id, int each, int& wrong, int& failed) {
  for (int i = 0; i < each; ++i) {
    std::string name = "req-" + std::to_string(id) + "-" + std::to_string(i);
    // The caller waits for its reply before it sends again, so it has at most one request
    // outstanding; many at once come only from many callers.
    auto r = co_await client.sendRequest(name);
    if (!r.ok()) {
      ++failed;
      co_return;
    }
    if (*r != answerFor(name)) ++wrong;
  }
}

TEST_F(RequestTest, RepliesMatchRequestsInOrderAcrossManyCallers) {
  constexpr int kTasks = 12, kEach = 25;
  // The callers update these through references without a lock. The test reads them only after it
  // has awaited all the callers' futures.
  int wrong = 0, failed = 0;  // the loop's
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(loop.spawn(caller(*client, t, kEach, wrong, failed)));
  }
  // The peer answers in bursts, so that many requests are outstanding.
  int answered = 0;
  std::vector<std::string> batch;
  while (answered < kTasks * kEach) {
    // With an empty batch the peer waits the full limit. With a partial one it waits only 2 ms and
    // then answers what it has: callers waiting for replies send nothing new, so holding out for
    // eight could block both sides, as when the last three requests are in.
    auto m = peer->next(batch.empty() ? kWait : 2ms);
    if (m) {
      auto d = msg::decode(*m);
      ASSERT_TRUE(d.ok() && std::holds_alternative<msg::GlobalRequest>(*d));
      const auto& g = std::get<msg::GlobalRequest>(*d);
      EXPECT_TRUE(g.wantReply);
      EXPECT_TRUE(g.data.empty());
      // The name is copied because g only views the message m, which is gone after this pass of
      // the loop.
      batch.emplace_back(g.name);
      if (batch.size() < 8) continue;
    }
    ASSERT_FALSE(batch.empty()) << "requests stopped coming";
    // A reply carries no name or number, so its position is all that ties it to a request. The
    // batch must be answered in the order it arrived.
    for (auto& name : batch) peer->sendReply(answerFor(name));
    answered += static_cast<int>(batch.size());
    batch.clear();
  }
  for (auto& t : tasks) await(t);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(RequestTest, FailureReplyIsAnAnswerNotAnError) {
  auto f = loop.spawn(client->sendRequest("keepalive@openssh.com"));
  auto g = peer->expect<msg::GlobalRequest>();
  EXPECT_EQ(g.name, "keepalive@openssh.com");
  peer->sendReply(false);
  auto r = await(f);
  // Two levels are checked: the call itself succeeded, and the value it brought back is the peer's
  // "no".
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(ended());
}

TEST_F(RequestTest, PeerRequestsWantingAReplyAreRefused) {
  Bytes m;
  // This first request wants no reply. If the client answered it as well, a second message would
  // follow the one taken below and silent() would fail.
  msg::encodeGlobalRequest(m, "hostkeys-00@openssh.com", false, bytes("blob"));
  peer->send(m);
  msg::encodeGlobalRequest(m, "keepalive@openssh.com", true);
  peer->send(m);
  auto next = peer->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Bytes{msg::kRequestFailure}) << "exactly one failure reply";
  EXPECT_TRUE(peer->silent());
  EXPECT_FALSE(ended());
}

TEST_F(RequestTest, PeerProtocolErrorsEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> send;
    const char* text;
  };
  const Case cases[] = {
      {"reply without request", [](Peer& p) { p.sendReply(true); }, "without a request"},
      {"data for unknown channel", [](Peer& p) { p.sendData(42, bytes("x")); },
       "unknown channel 42"},
      {"truncated message",
       [](Peer& p) {
         p.send({msg::kWindowAdjust, 0, 0});
       },
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its connection, so the next one needs a new one.
    start(MuxLimits{});
    auto pending = loop.spawn(client->sendRequest("x"));
    peer->expect<msg::GlobalRequest>();
    // One answered request first: the connection worked before the fault.
    peer->sendReply(true);
    // The reply has to be used up by this request before the fault is sent. Otherwise the extra
    // reply in the first case would simply answer "x".
    ASSERT_TRUE(await(pending).ok());
    c.send(*peer);
    ASSERT_TRUE(waitEnded());
    EXPECT_NE(endedWith().text().find(c.text), std::string::npos) << endedWith().text();
    EXPECT_TRUE(peer->clientClosed());
  }
}

// Everything that can wait on the connection, started and left waiting.
struct Pending {
  std::future<Result<bool>> request;
  std::future<Result<Forwarded>> accept;
  std::future<Result<std::size_t>> read;
  std::future<Error> write;
  std::future<Result<std::shared_ptr<Channel>>> session;
  std::shared_ptr<ForwardListener> listener;
  std::shared_ptr<ChannelConn> conn;
  // The waiting read fills buf and the waiting write takes its bytes from big, so a Pending must
  // stay in place until both have ended.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16);
  std::vector<std::uint8_t> big = pattern(100);
};

class EndTest : public ConnTest {
 protected:
  // The order matters: the connection is accepted before the second accept starts, so that accept
  // finds nothing and waits. Each expect takes one message off the wire, which shows that the call
  // has really gone out and leaves the next expect its own message.
  void startPending(Pending& p) {
    p.listener = listen(6000);
    // A channel whose peer granted no window: writes wait.
    p.conn = acceptOne(*p.listener, 1, 6000, nullptr, /*window=*/0);
    p.read = loop.spawn(p.conn->read(p.buf));
    p.write = loop.spawn(p.conn->write(p.big));
    p.accept = loop.spawn(p.listener->accept());
    p.request = loop.spawn(client->sendRequest("never"));
    peer->expect<msg::GlobalRequest>();
    p.session = loop.spawn(client->openSession());
    peer->expect<msg::ChannelOpen>();
    // The short wait shows that the request is still unanswered; a call that had already finished
    // would make the later checks meaningless.
    EXPECT_EQ(p.request.wait_for(20ms), std::future_status::timeout);
  }

  void expectAllFailWith(Pending& p, const Error& want) {
    // An empty Error means success, so that is ruled out first; then the error must equal the
    // expected one, not merely be some failure.
    auto check = [&](const Error& e, const char* what) {
      EXPECT_TRUE(e) << what << " succeeded";
      EXPECT_EQ(e, want) << what << ": " << e.text();
    };
    check(await(p.request).error(), "request");
    check(await(p.accept).error(), "accept");
    check(await(p.read).error(), "read");
    check(await(p.write), "write");
    check(await(p.session).error(), "openSession");
    // Later calls fail at once the same way.
    check(loop.call(client->sendRequest("later")).error(), "later request");
    check(loop.call(client->openSession()).error(), "later openSession");
    check(loop.call(p.listener->accept()).error(), "later accept");
    check(loop.call(client->listenTcp("127.0.0.1:0")).error(), "later listen");
  }
};

TEST_F(EndTest, CloseWakesEveryPendingCall) {
  Pending p;
  startPending(p);
  loop.run([&] { client->close(); });
  ASSERT_TRUE(waitEnded());
  EXPECT_TRUE(endedWith().is(errConnClosed()));
  expectAllFailWith(p, errConnClosed());
  EXPECT_TRUE(peer->clientClosed());
  loop.run([&] { client->close(); });  // a second close is harmless
}

TEST_F(EndTest, TransportFailureEndsEveryPendingCallWithItsError) {
  Pending p;
  startPending(p);
  peer->hangUp();
  ASSERT_TRUE(waitEnded());
  // The calls are compared with the error the connection itself reports, so pending and later ones
  // must pass on the transport's EOF and not a general "closed".
  const Error broken = endedWith();
  EXPECT_TRUE(broken.is(errEOF())) << broken.text();
  expectAllFailWith(p, broken);
}

TEST_F(EndTest, DroppingTheClientClosesTheConnection) {
  // The peer shares the wire with the client's transport, so the closed flag can still be read
  // after the client is gone.
  loop.run([&] { client.reset(); });
  EXPECT_TRUE(waitEnded());
  EXPECT_TRUE(peer->clientClosed());
}

}  // namespace
}  // namespace drel::ssh::testing
