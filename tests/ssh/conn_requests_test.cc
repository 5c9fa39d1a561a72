// Global requests against a scripted peer: ordering under concurrency,
// failure replies, requests from the peer, and how the end of the
// connection ends every pending call.

#include <atomic>
#include <functional>
#include <thread>

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using RequestTest = ConnTest;

// The peer's answer for a request name: success for names of even hash.
bool answerFor(std::string_view name) {
  return std::hash<std::string_view>{}(name) % 2 == 0;
}

TEST_F(RequestTest, RepliesMatchRequestsInOrderAcrossManyCallers) {
  constexpr int kTasks = 12, kEach = 25;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "req-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client->sendRequest(name);
        if (!r.ok()) {
          ++failed;
          return;
        }
        if (*r != answerFor(name)) ++wrong;
      }
    });
  }
  // The peer answers in bursts, so that many requests are outstanding.
  int answered = 0;
  std::vector<std::string> batch;
  while (answered < kTasks * kEach) {
    auto m = peer->next(batch.empty() ? kWait : 2ms);
    if (m) {
      auto d = msg::decode(*m);
      ASSERT_TRUE(d.ok() && std::holds_alternative<msg::GlobalRequest>(*d));
      const auto& g = std::get<msg::GlobalRequest>(*d);
      EXPECT_TRUE(g.wantReply);
      EXPECT_TRUE(g.data.empty());
      batch.emplace_back(g.name);
      if (batch.size() < 8) continue;
    }
    ASSERT_FALSE(batch.empty()) << "requests stopped coming";
    for (auto& name : batch) peer->sendReply(answerFor(name));
    answered += static_cast<int>(batch.size());
    batch.clear();
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(RequestTest, FailureReplyIsAnAnswerNotAnError) {
  auto f =
      std::async(std::launch::async, [&] { return client->sendRequest("keepalive@openssh.com"); });
  auto g = peer->expect<msg::GlobalRequest>();
  EXPECT_EQ(g.name, "keepalive@openssh.com");
  peer->sendReply(false);
  auto r = await(f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(client->done().closed());
}

TEST_F(RequestTest, PeerRequestsWantingAReplyAreRefused) {
  Bytes m;
  msg::encodeGlobalRequest(m, "hostkeys-00@openssh.com", false, bytes("blob"));
  peer->send(m);
  msg::encodeGlobalRequest(m, "keepalive@openssh.com", true);
  peer->send(m);
  auto next = peer->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Bytes{msg::kRequestFailure}) << "exactly one failure reply";
  EXPECT_TRUE(peer->silent());
  EXPECT_FALSE(client->done().closed());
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
    start(ConnectionLimits{});
    auto pending = std::async(std::launch::async, [&] { return client->sendRequest("x"); });
    peer->expect<msg::GlobalRequest>();
    // One answered request first: the connection worked before the fault.
    peer->sendReply(true);
    ASSERT_TRUE(await(pending).ok());
    c.send(*peer);
    ASSERT_TRUE(client->done().waitFor(kWait));
    EXPECT_NE(client->err().text().find(c.text), std::string::npos) << client->err().text();
    EXPECT_TRUE(peer->clientClosed());
  }
}

// Everything that can wait on the connection, started and left waiting.
struct Pending {
  std::future<Result<bool>> request;
  std::future<Result<ConnPtr>> accept;
  std::future<Result<std::size_t>> read;
  std::future<Error> write;
  std::future<Result<std::unique_ptr<SessionChannel>>> session;
  std::unique_ptr<ForwardListener> listener;
  ConnPtr conn;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16);
  std::vector<std::uint8_t> big = pattern(100);
};

class EndTest : public ConnTest {
 protected:
  void startPending(Pending& p) {
    p.listener = listen(6000);
    // A channel whose peer granted no window: writes wait.
    p.conn = acceptOne(*p.listener, 1, 6000, nullptr, /*window=*/0);
    p.read = std::async(std::launch::async, [&] { return p.conn->read(p.buf); });
    p.write = std::async(std::launch::async, [&] { return p.conn->write(p.big); });
    p.accept = std::async(std::launch::async, [&] { return p.listener->accept(); });
    p.request = std::async(std::launch::async, [&] { return client->sendRequest("never"); });
    peer->expect<msg::GlobalRequest>();
    p.session = std::async(std::launch::async, [&] { return client->newSession(); });
    peer->expect<msg::ChannelOpen>();
    EXPECT_EQ(p.request.wait_for(20ms), std::future_status::timeout);
  }

  void expectAllFailWith(Pending& p, const Error& want) {
    auto check = [&](const Error& e, const char* what) {
      EXPECT_TRUE(e) << what << " succeeded";
      EXPECT_EQ(e, want) << what << ": " << e.text();
    };
    check(await(p.request).error(), "request");
    check(await(p.accept).error(), "accept");
    check(await(p.read).error(), "read");
    check(await(p.write), "write");
    check(await(p.session).error(), "newSession");
    // Later calls fail at once the same way.
    check(client->sendRequest("later").error(), "later request");
    check(client->newSession().error(), "later newSession");
    check(p.listener->accept().error(), "later accept");
    check(client->listenTcp("127.0.0.1:0").error(), "later listen");
  }
};

TEST_F(EndTest, CloseWakesEveryPendingCall) {
  Pending p;
  startPending(p);
  EXPECT_FALSE(client->close());
  ASSERT_TRUE(client->done().waitFor(kWait));
  EXPECT_TRUE(client->err().is(errConnClosed()));
  expectAllFailWith(p, errConnClosed());
  EXPECT_TRUE(peer->clientClosed());
  EXPECT_FALSE(client->close()) << "a second close is harmless";
}

TEST_F(EndTest, TransportFailureEndsEveryPendingCallWithItsError) {
  Pending p;
  startPending(p);
  const Error broken = Error::make("connection reset by peer");
  peer->breakWith(broken);
  ASSERT_TRUE(client->done().waitFor(kWait));
  EXPECT_EQ(client->err(), broken);
  expectAllFailWith(p, broken);
}

TEST_F(EndTest, DroppingTheClientClosesTheConnection) {
  auto done = client->done();
  client.reset();
  EXPECT_TRUE(done.waitFor(kWait));
  EXPECT_TRUE(peer->clientClosed());
}

}  // namespace
}  // namespace drel::ssh::testing
