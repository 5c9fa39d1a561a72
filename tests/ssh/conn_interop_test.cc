// The connection layer against real servers on loopback: OpenSSH's sshd
// and dropbear, through our transport. Remote forwarding with real TCP
// connections, many channels at once, the "events" command, keepalive
// replies, and servers that stop or die under us.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "sdk/base/socket.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/handshake.h"
#include "tests/ssh/ssh_fixture.h"
#include "tests/support/servers.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBulk = 1 << 20;  // sanitizers make each byte slow
#else
constexpr std::size_t kBulk = 8 << 20;
#endif

using StartFn = std::function<Result<std::unique_ptr<test::TestServer>>(const std::string&)>;

struct Kind {
  const char* name;
  StartFn start;
};

const Kind kSshd{"sshd",
                 [](const std::string& script) -> Result<std::unique_ptr<test::TestServer>> {
                   test::SshdOptions o;
                   o.forceCommandScript = script;
                   auto s = test::Sshd::start(o);
                   if (!s.ok()) return s.error();
                   return std::unique_ptr<test::TestServer>(std::move(*s));
                 }};
const Kind kDropbear{"dropbear",
                     [](const std::string& script) -> Result<std::unique_ptr<test::TestServer>> {
                       test::DropbearOptions o;
                       o.forceCommandScript = script;
                       auto s = test::Dropbear::start(o);
                       if (!s.ok()) return s.error();
                       return std::unique_ptr<test::TestServer>(std::move(*s));
                     }};

Result<std::shared_ptr<Client>> connectTo(const test::TestServer& srv,
                                          const std::function<void(ClientConfig&)>& tweak = {}) {
  auto tcp = dialTcp(srv.address(), 10s);
  if (!tcp.ok()) return tcp.error();
  ClientConfig cfg;
  cfg.user = srv.user();
  cfg.password = [pw = srv.password()] { return pw; };
  cfg.hostKeyCallback = [keys = srv.hostKeys()](std::string_view, const NetAddr&,
                                                const PublicKey& key) -> Error {
    for (const auto& k : keys) {
      auto p = PublicKey::parseAuthorizedKey(k);
      if (p.ok() && p->blob() == key.blob()) return {};
    }
    return Error::make("host key not pinned");
  };
  if (tweak) tweak(cfg);
  (*tcp)->setDeadline(Clock::now() + 10s);
  auto t = clientHandshake(*tcp, srv.address(), cfg);
  if (!t.ok()) return t.error();
  (*tcp)->setDeadline(std::nullopt);
  return startClient(std::move(*t));
}

std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> b) {
  for (auto c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
constexpr std::uint64_t kFnvSeed = 0xcbf29ce484222325ull;

// Writes kBulk bytes made from `seed`; returns their checksum.
Result<std::uint64_t> sendBulk(Conn& c, std::uint32_t seed) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t h = kFnvSeed;
  for (std::size_t off = 0; off < kBulk; off += buf.size()) {
    for (auto& b : buf) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    if (Error e = c.write(buf)) return e;
    h = fnv(h, buf);
  }
  return h;
}

// Reads until the end of the stream; returns the checksum and the count.
Result<std::pair<std::uint64_t, std::size_t>> readAll(Conn& c, std::size_t upTo) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t h = kFnvSeed;
  std::size_t n = 0;
  while (n < upTo) {
    auto r = c.read(buf);
    if (!r.ok()) {
      if (r.error().is(errEOF())) break;
      return r.error();
    }
    h = fnv(h, std::span(buf).first(*r));
    n += *r;
  }
  return std::make_pair(h, n);
}

class InteropTest : public ::testing::TestWithParam<Kind> {
 protected:
  void startServer(const std::string& script = {}) {
    auto s = GetParam().start(script);
    ASSERT_TRUE(s.ok()) << s.error().text();
    connect(std::move(*s));
  }
  void connect(std::unique_ptr<test::TestServer> s,
               const std::function<void(ClientConfig&)>& tweak = {}) {
    srv = std::move(s);
    auto c = connectTo(*srv, tweak);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client = *c;
  }
  void TearDown() override {
    if (client) client->close();
    if (srv) srv->stop();
  }

  std::unique_ptr<test::TestServer> srv;
  std::shared_ptr<Client> client;
};

TEST_P(InteropTest, RemoteForwardCarriesBytesBothWays) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto l = client->listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string addr = (*l)->addr().address;
  ASSERT_NE(addr, "127.0.0.1:0");

  for (int round = 0; round < 3; ++round) {
    auto pub = dialTcp(addr, 5s);
    ASSERT_TRUE(pub.ok()) << pub.error().text();
    auto acc = std::async(std::launch::async, [&] { return (*l)->accept(); });
    if (acc.wait_for(kWait) != std::future_status::ready) {
      client->close();  // ends the accept
      FAIL() << "no forwarded connection; client: " << client->err().text() << "\nserver log:\n"
             << srv->log();
    }
    auto fwd = acc.get();
    ASSERT_TRUE(fwd.ok()) << fwd.error().text();
    EXPECT_EQ((*fwd)->localAddr().address, addr);
    EXPECT_EQ((*fwd)->remoteAddr().address, (*pub)->localAddr().address);

    const std::string ping = "ping " + std::to_string(round);
    ASSERT_FALSE((*pub)->write({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
    std::vector<std::uint8_t> buf(64);
    auto n = (*fwd)->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), ping);
    ASSERT_FALSE((*fwd)->write(std::span(buf).first(*n)));
    (*pub)->setReadDeadline(Clock::now() + kWait);
    auto m = (*pub)->read(buf);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *m), ping);

    // Our close reaches the public side as the end of its stream.
    EXPECT_FALSE((*fwd)->close());
    auto end = (*pub)->read(buf);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().is(errEOF())) << end.error().text();
    (*pub)->close();
  }
  EXPECT_FALSE((*l)->close());
  EXPECT_FALSE(client->done().closed()) << client->err().text();
}

// kConns public connections through the forward at once, each sending
// kBulk bytes while our side sends kBulk back; checksums must match.
void bulkBothWays(Client& client, int kConns) {
  auto l = client.listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string addr = (*l)->addr().address;
  struct Side {
    std::uint64_t sent = 0, got = 0;
    std::size_t gotBytes = 0;
    std::string err;
  };
  // Each connection is known by the public side's local address, which
  // the accepted channel reports as its originator.
  std::mutex mu;
  std::map<std::string, Side> pubSide, ourSide;

  auto exchange = [&](ConnPtr c, std::string key, std::uint32_t seed,
                      std::map<std::string, Side>& out) {
    Side s;
    auto reader = std::async(std::launch::async, [&] { return readAll(*c, kBulk); });
    auto sent = sendBulk(*c, seed);
    auto got = reader.wait_for(60s) == std::future_status::ready
                   ? reader.get()
                   : Result<std::pair<std::uint64_t, std::size_t>>(Error::make("read hung"));
    if (!sent.ok()) s.err = "write: " + sent.error().text();
    if (!got.ok()) s.err += "read: " + got.error().text();
    if (sent.ok()) s.sent = *sent;
    if (got.ok()) std::tie(s.got, s.gotBytes) = *got;
    c->close();
    std::lock_guard<std::mutex> lk(mu);
    out[key] = s;
  };

  // Whatever goes wrong, closing the client ends every wait below.
  Signal finished;
  std::thread watchdog([&] {
    if (!finished.waitFor(120s)) {
      ADD_FAILURE() << "bulk exchange hung";
      client.close();
    }
  });
  std::vector<std::thread> tasks;
  for (int i = 0; i < kConns; ++i) {
    auto pub = dialTcp(addr, 5s);
    if (!pub.ok()) {
      ADD_FAILURE() << pub.error().text();
      break;
    }
    tasks.emplace_back(exchange, *pub, (*pub)->localAddr().address, 1000 + i, std::ref(pubSide));
  }
  const std::size_t dialed = tasks.size();
  for (std::size_t i = 0; i < dialed; ++i) {
    auto fwd = (*l)->accept();
    if (!fwd.ok()) {
      ADD_FAILURE() << fwd.error().text();
      client.close();
      break;
    }
    tasks.emplace_back(exchange, *fwd, (*fwd)->remoteAddr().address,
                       static_cast<std::uint32_t>(2000 + i), std::ref(ourSide));
  }
  for (auto& t : tasks) t.join();
  finished.close();
  watchdog.join();

  ASSERT_EQ(pubSide.size(), std::size_t(kConns));
  ASSERT_EQ(ourSide.size(), std::size_t(kConns));
  for (auto& [key, p] : pubSide) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(ourSide.count(key));
    const Side& o = ourSide[key];
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(p.gotBytes, kBulk);
    EXPECT_EQ(o.gotBytes, kBulk);
    EXPECT_EQ(p.sent, o.got);
    EXPECT_EQ(o.sent, p.got);
  }
}

TEST_P(InteropTest, ManyChannelsAtOnceBothWays) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(bulkBothWays(*client, 32));
  EXPECT_FALSE(client->done().closed()) << client->err().text();
}

TEST_P(InteropTest, EventsCommandOutputArrivesAndStderrIsDropped) {
  ASSERT_NO_FATAL_FAILURE(
      startServer("#!/bin/sh\n"
                  "echo '{\"type\":\"one\"}'\n"
                  "echo 'noise on stderr' >&2\n"
                  "i=0; while [ $i -lt 2000 ]; do echo 'more noise on stderr, more noise' >&2; "
                  "i=$((i+1)); done\n"
                  "echo '{\"type\":\"two\"}'\n"
                  "read line\n"  // our EOF ends this at once
                  "echo \"input:[$line]\"\n"));
  auto s = client->newSession();
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto out = (*s)->stdoutStream();
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE((*s)->start("events"));
  std::string text;
  std::vector<std::uint8_t> buf(4096);
  for (int i = 0; i < 1000; ++i) {
    auto n = (*out)->read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().is(errEOF())) << n.error().text();
      break;
    }
    text.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(text, "{\"type\":\"one\"}\n{\"type\":\"two\"}\ninput:[]\n");
  EXPECT_FALSE((*s)->close());
  EXPECT_FALSE(client->done().closed()) << client->err().text();
}

TEST_P(InteropTest, KeepaliveRequestIsAnsweredAndReadsAsAlive) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (int i = 0; i < 3; ++i) {
    auto r = client->sendRequest("keepalive@openssh.com");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r) << "the server does not know it and says so";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTest, ::testing::Values(kSshd, kDropbear),
                         [](const auto& p) { return std::string(p.param.name); });

// Key re-exchanges in the middle of bulk traffic, started by both sides:
// the connection layer keeps writing from many tasks and must neither
// stall nor lose bytes.
class SshdRekeyTest : public InteropTest {};

TEST_P(SshdRekeyTest, BulkTrafficSurvivesRepeatedKeyExchanges) {
  test::SshdOptions o;
  o.rekeyLimit = "512K";
  auto s = test::Sshd::start(o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_NO_FATAL_FAILURE(
      connect(std::move(*s), [](ClientConfig& c) { c.rekeyBytes = 300 * 1024; }));
  ASSERT_NO_FATAL_FAILURE(bulkBothWays(*client, 4));
  EXPECT_FALSE(client->done().closed()) << client->err().text();
  EXPECT_GE(testing::kexCount(client->transport()), 4u) << "the limits must have forced re-keys";
}

INSTANTIATE_TEST_SUITE_P(Servers, SshdRekeyTest, ::testing::Values(kSshd),
                         [](const auto& p) { return std::string(p.param.name); });

// Signals to sshd's per-connection process.
class SshdSignalTest : public InteropTest {};

TEST_P(SshdSignalTest, StoppedServerLeavesRequestWaitingUntilClose) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_FALSE(srv->signalSessions(SIGSTOP));
  auto r =
      std::async(std::launch::async, [&] { return client->sendRequest("keepalive@openssh.com"); });
  EXPECT_EQ(r.wait_for(300ms), std::future_status::timeout) << "no reply from a stopped server";
  EXPECT_FALSE(client->close());
  ASSERT_EQ(r.wait_for(kWait), std::future_status::ready) << "close must end the wait";
  auto res = r.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(errConnClosed())) << res.error().text();
  srv->signalSessions(SIGCONT);
}

TEST_P(SshdSignalTest, KilledServerEndsTheConnectionAndPendingCalls) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto l = client->listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto acc = std::async(std::launch::async, [&] { return (*l)->accept(); });
  ASSERT_FALSE(srv->signalSessions(SIGSTOP));
  auto req =
      std::async(std::launch::async, [&] { return client->sendRequest("keepalive@openssh.com"); });
  EXPECT_EQ(req.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(srv->signalSessions(SIGKILL));

  ASSERT_TRUE(client->done().waitFor(kWait)) << "the end of the stream must end the connection";
  Error err = client->err();
  EXPECT_TRUE(err);
  ASSERT_EQ(req.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(req.get().error(), err);
  ASSERT_EQ(acc.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(acc.get().error(), err);
  EXPECT_EQ(client->newSession().error(), err);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshdSignalTest, ::testing::Values(kSshd),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drel::ssh
