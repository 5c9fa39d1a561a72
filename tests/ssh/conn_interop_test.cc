// The connection layer against real servers on loopback: OpenSSH's sshd
// and dropbear, through our transport. Remote forwarding with real TCP
// connections, many channels at once, the "events" command, keepalive
// replies, and servers that stop or die under us. The client runs on a
// loop thread of its own; the public side is played by blocking sockets.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/command.h"
#include "tests/ssh/ssh_fixture.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/servers.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using test::await;

constexpr auto kWait = 10s;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBulk = 1 << 20;  // sanitizers make each byte slow
#else
constexpr std::size_t kBulk = 8 << 20;
#endif

using StartFn = std::function<Result<std::unique_ptr<test::TestServer>>(const std::string&)>;

// One server program to run the tests against. `start` takes the text of a script that is passed
// on as the forced command; the tests that need none pass an empty string.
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
                   // The pointer is converted to the base class here because both lambdas must
                   // return the same Result type to fit StartFn.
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

// FNV-1a with the running value passed in and returned, so a stream can be hashed piece by piece.
// Where the cuts fall makes no difference, which matters because reads split the stream
// differently from the writes that produced it.
std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> b) {
  for (auto c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
constexpr std::uint64_t kFnvSeed = 0xcbf29ce484222325ull;
// kBulk must stay a multiple of this. The senders write whole pieces, 128 of them for 8 MiB and 16
// for 1 MiB, and a remainder would send more than the readers count.
constexpr std::size_t kPiece = 64 * 1024;

// The next piece of the bulk stream made from `seed`.
void nextPiece(std::vector<std::uint8_t>& buf, std::uint32_t& seed) {
  for (auto& b : buf) {
    seed = seed * 1103515245u + 12345u;
    // The seed wraps modulo 2^32, and the low bits of such a generator repeat after a few steps,
    // so the byte comes from bits 16 to 23. Seed 1000 becomes 4003629569 and yields 162. The seed
    // is updated in place, so the next piece carries on where this one stopped.
    b = static_cast<std::uint8_t>(seed >> 16);
  }
}

// What one side of a bulk exchange sent and received.
struct Side {
  // `sent` and `got` are checksums, not byte counts; the amount received is in `gotBytes`. An
  // empty `err` means that no call failed.
  std::uint64_t sent = 0, got = 0;
  std::size_t gotBytes = 0;
  std::string err;
};

// The public side, blocking: writes kBulk bytes made from `seed` while
// reading what comes back until the end of the stream.
Side publicExchange(test::ConnPtr c, std::uint32_t seed) {
  // Reading needs a thread of its own: if both ends wrote all their data before reading any,
  // buffers and channel windows would fill up and both would wait for ever. The lambda holds its
  // own copy of the connection pointer.
  auto reader = std::async(std::launch::async, [c] {
    Side r;
    std::vector<std::uint8_t> buf(kPiece);
    r.got = kFnvSeed;
    // Stops after kBulk bytes without waiting for the end of the stream. An early end is not
    // recorded as an error; it shows as a `gotBytes` below kBulk.
    while (r.gotBytes < kBulk) {
      auto n = c->read(buf);
      if (!n.ok()) {
        if (!n.error().is(errEOF())) r.err = "read: " + n.error().text();
        break;
      }
      r.got = fnv(r.got, std::span(buf).first(*n));
      r.gotBytes += *n;
    }
    return r;
  });
  Side s;
  std::vector<std::uint8_t> buf(kPiece);
  s.sent = kFnvSeed;
  for (std::size_t off = 0; off < kBulk; off += buf.size()) {
    nextPiece(buf, seed);
    if (Error e = c->write(buf)) {
      s.err = "write: " + e.text();
      break;
    }
    s.sent = fnv(s.sent, buf);
  }
  // The 60 seconds begin when writing is over. The result has to be fetched after the close below,
  // because get() on a reader still blocked in read would wait as long as the read does.
  const bool hung = reader.wait_for(60s) != std::future_status::ready;
  c->close();  // also ends a hung reader
  const Side r = reader.get();
  s.got = r.got;
  s.gotBytes = r.gotBytes;
  s.err += r.err + (hung ? "read hung" : "");
  return s;
}

// Our side, on the loop: the same over a forwarded channel.
Awaitable<Result<std::uint64_t>> sendBulk(Conn& c, std::uint32_t seed) {
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t h = kFnvSeed;
  for (std::size_t off = 0; off < kBulk; off += buf.size()) {
    nextPiece(buf, seed);
    // The coroutine holds the connection by reference, so its owner has to stay alive until it
    // finishes; ourExchange awaits it from the frame that owns the connection. The first failed
    // write ends the stream and its error replaces the checksum.
    if (Error e = co_await c.write(buf)) co_return e;
    h = fnv(h, buf);
  }
  co_return h;
}

Awaitable<Result<std::pair<std::uint64_t, std::size_t>>> readAll(Conn& c) {
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t h = kFnvSeed;
  std::size_t n = 0;
  while (n < kBulk) {
    auto r = co_await c.read(buf);
    if (!r.ok()) {
      // An end of stream before kBulk bytes is returned as a short count, so the caller's size
      // check reports it. Other errors are passed on.
      if (r.error().is(errEOF())) break;
      co_return r.error();
    }
    h = fnv(h, std::span(buf).first(*r));
    n += *r;
  }
  co_return std::make_pair(h, n);
}

// The channel is taken by value because the coroutine outlives the statement that spawns it; its
// frame then owns everything it works on.
Awaitable<Side> ourExchange(Forwarded f, std::uint32_t seed) {
  ChannelConn c(std::move(f.channel), f.local, f.remote);
  // Both directions run at the same time, for the reason given in publicExchange, and both results
  // come back. Each is checked separately, so a failed write does not hide what the read side saw.
  auto [sent, got] = co_await (sendBulk(c, seed) && readAll(c));
  Side s;
  if (!sent.ok()) s.err = "write: " + sent.error().text();
  if (!got.ok()) s.err += "read: " + got.error().text();
  if (sent.ok()) s.sent = *sent;
  if (got.ok()) std::tie(s.got, s.gotBytes) = *got;
  c.close();
  co_return s;
}

// A test calls startServer, or connect with a server it has started itself, and then works through
// `client`. The test body runs on its own thread while the client lives on the loop, so calls on
// the client and its objects go through loop.run, loop.call or loop.spawn.
class InteropTest : public ::testing::TestWithParam<Kind> {
 protected:
  // A failed ASSERT only returns from the helper that holds it. Callers wrap this and connect in
  // ASSERT_NO_FATAL_FAILURE, or they would go on with a null client.
  void startServer(const std::string& script = {}) {
    auto s = GetParam().start(script);
    ASSERT_TRUE(s.ok()) << s.error().text();
    connect(std::move(*s));
  }
  void connect(std::unique_ptr<test::TestServer> s,
               const std::function<void(ClientConfig&)>& tweak = {}) {
    srv = std::move(s);
    ClientConfig cfg = testing::configFor(*srv);
    // The tweak has to come before dialling, since the transport is set up from this
    // configuration.
    if (tweak) tweak(cfg);
    auto t = loop.call(testing::dialServer(*srv, cfg));
    ASSERT_TRUE(t.ok()) << t.error().text();
    client = loop.run([&] { return std::make_shared<Client>(std::move(*t)); });
    // run() is left going for the life of the connection, and its future becomes ready when the
    // connection has ended.
    running = loop.spawn(client->run());
  }
  // The order matters: close makes run() return, waiting for it makes sure nothing still uses the
  // client, and only then is the client released, on the loop. The checks for null cover a test
  // whose server or connection never came up.
  void TearDown() override {
    if (client) {
      closeClient();
      await(running);
      loop.run([&] { client.reset(); });
    }
    if (srv) srv->stop();
  }

  // Tests call this to break off a wait that hangs, and TearDown calls it again, so closing must
  // be possible more than once.
  void closeClient() {
    loop.run([&] { client->close(); });
  }
  // Why the connection ended; "<nil>" while it is up.
  std::string clientErr() {
    return loop.run([&] { return client->err().text(); });
  }
  std::shared_ptr<ForwardListener> listen() {
    auto l = loop.call(client->listenTcp("127.0.0.1:0"));
    EXPECT_TRUE(l.ok()) << l.error().text();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
    // returned; callers have to test the pointer.
    return l.ok() ? loop.keep(std::move(*l)) : nullptr;
  }
  void bulkBothWays(int conns);

  // The loop outlives everything that runs on it: declared first.
  test::LoopThread loop;
  std::unique_ptr<test::TestServer> srv;
  std::shared_ptr<Client> client;
  // A future gives up its result once, and TearDown collects this one. Tests may wait on it but
  // must not call get().
  std::future<Error> running;
};

TEST_P(InteropTest, RemoteForwardCarriesBytesBothWays) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string addr = loop.run([&] { return l->addr().address; });
  // The request was for port 0, so an address still ending in :0 would mean that the allocated
  // port was not taken over.
  ASSERT_NE(addr, "127.0.0.1:0");

  for (int round = 0; round < 3; ++round) {
    // Dialling before accept works because the server's kernel completes the TCP connection by
    // itself; the forwarded open then waits in the listener.
    auto pub = test::dialTcp(addr, 5s);
    ASSERT_TRUE(pub.ok()) << pub.error().text();
    auto acc = loop.spawn(l->accept());
    if (acc.wait_for(kWait) != std::future_status::ready) {
      closeClient();  // ends the accept
      FAIL() << "no forwarded connection; client: " << clientErr() << "\nserver log:\n"
             << srv->log();
    }
    auto fwd = acc.get();
    ASSERT_TRUE(fwd.ok()) << fwd.error().text();
    EXPECT_EQ(fwd->local.address, addr);
    // The originator the server reports must be the public socket's own address. bulkBothWays
    // relies on this to pair up the two ends.
    EXPECT_EQ(fwd->remote.address, (*pub)->localAddr().address);
    auto conn = loop.keep(loop.run([&] {
      return std::make_shared<ChannelConn>(std::move(fwd->channel), fwd->local, fwd->remote);
    }));

    const std::string ping = "ping " + std::to_string(round);
    ASSERT_FALSE((*pub)->write(asBytes(ping)));
    std::vector<std::uint8_t> buf(64);
    auto n = loop.call(conn->read(buf));
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), ping);
    ASSERT_FALSE(loop.call(conn->write(std::span(buf).first(*n))));
    (*pub)->setReadDeadline(Clock::now() + kWait);
    auto m = (*pub)->read(buf);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *m), ping);

    // Our close reaches the public side as the end of its stream.
    EXPECT_FALSE(loop.run([&] { return conn->close(); }));
    // All echoed bytes were read above, so the next thing on the public socket has to be the end
    // of the stream. The read deadline set earlier still bounds this wait.
    auto end = (*pub)->read(buf);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().is(errEOF())) << end.error().text();
    (*pub)->close();
  }
  EXPECT_FALSE(loop.run([&] { return l->close(); }));
  EXPECT_EQ(clientErr(), "<nil>");
}

// `conns` public connections through the forward at once, each sending
// kBulk bytes while our side sends kBulk back; checksums must match.
void InteropTest::bulkBothWays(int conns) {
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string addr = loop.run([&] { return l->addr().address; });
  // Each connection is known by the public side's local address, which
  // the accepted channel reports as its originator.
  std::map<std::string, std::future<Side>> pubSide, ourSide;
  for (int i = 0; i < conns; ++i) {
    auto pub = test::dialTcp(addr, 5s);
    if (!pub.ok()) {
      ADD_FAILURE() << pub.error().text();
      break;
    }
    pubSide[(*pub)->localAddr().address] =
        std::async(std::launch::async, publicExchange, *pub, static_cast<std::uint32_t>(1000 + i));
  }
  // Counts the connections that were really made: if a dial failed, waiting for `conns` accepts
  // would run into the timeout.
  for (std::size_t i = 0; i < pubSide.size(); ++i) {
    auto acc = loop.spawn(l->accept());
    if (acc.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no forwarded connection " << i;
      closeClient();  // ends everything below
      break;
    }
    auto fwd = acc.get();
    if (!fwd.ok()) {
      ADD_FAILURE() << fwd.error().text();
      closeClient();
      break;
    }
    // The key is copied out before `fwd` is moved into the coroutine on the next line.
    const std::string key = fwd->remote.address;
    // Seeds from 2000 here and from 1000 on the public side give each stream its own contents, so
    // data that is echoed back or delivered to the wrong channel fails the checksum.
    ourSide[key] = loop.spawn(ourExchange(std::move(*fwd), static_cast<std::uint32_t>(2000 + i)));
  }
  // Whatever goes wrong, closing the client ends every wait.
  const auto until = Clock::now() + 120s;
  std::map<std::string, Side> ours;
  for (auto& [key, f] : ourSide) {
    // One deadline is shared by all exchanges, so the whole loop waits at most 120 seconds before
    // the client is closed, not 120 seconds for each.
    if (f.wait_until(until) != std::future_status::ready) {
      ADD_FAILURE() << "bulk exchange hung";
      closeClient();
    }
    ours[key] = await(f);
  }
  // Public connections that were never accepted end with the client.
  if (ours.size() != pubSide.size()) closeClient();
  EXPECT_EQ(ours.size(), std::size_t(conns));
  for (auto& [key, f] : pubSide) {
    SCOPED_TRACE(key);
    const Side p = f.get();
    ASSERT_TRUE(ours.count(key));
    const Side& o = ours[key];
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(p.gotBytes, kBulk);
    EXPECT_EQ(o.gotBytes, kBulk);
    // What one side sent is compared with what the other received. Equal sizes alone would not
    // reveal reordered or altered bytes.
    EXPECT_EQ(p.sent, o.got);
    EXPECT_EQ(o.sent, p.got);
  }
}

TEST_P(InteropTest, ManyChannelsAtOnceBothWays) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // At 8 MiB each way, 32 connections move 512 MiB in all through one transport; under a sanitizer
  // it is 64 MiB.
  ASSERT_NO_FATAL_FAILURE(bulkBothWays(32));
  EXPECT_EQ(clientErr(), "<nil>");
}

TEST_P(InteropTest, EventsCommandOutputArrivesAndStderrIsDropped) {
  // The loop writes 2000 lines of 33 bytes, about 66000 bytes of stderr between the two JSON
  // lines. The second one arrives only if that output is taken in and thrown away without blocking
  // the script.
  ASSERT_NO_FATAL_FAILURE(
      startServer("#!/bin/sh\n"
                  "echo '{\"type\":\"one\"}'\n"
                  "echo 'noise on stderr' >&2\n"
                  "i=0; while [ $i -lt 2000 ]; do echo 'more noise on stderr, more noise' >&2; "
                  "i=$((i+1)); done\n"
                  "echo '{\"type\":\"two\"}'\n"
                  "read line\n"  // our EOF ends this at once
                  "echo \"input:[$line]\"\n"));
  auto s = loop.call(client->openSession());
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto ch = loop.keep(std::move(*s));
  ASSERT_FALSE(loop.call(startCommand(*ch, "events")));
  std::string text;
  std::vector<std::uint8_t> buf(4096);
  // The bound turns a stream that never ends into a failed comparison below.
  for (int i = 0; i < 1000; ++i) {
    auto n = loop.call(ch->read(buf));
    if (!n.ok()) {
      EXPECT_TRUE(n.error().is(errEOF())) << n.error().text();
      break;
    }
    text.append(buf.begin(), buf.begin() + *n);
  }
  // `read line` meets the end of input at once and leaves the variable empty, hence input:[]. No
  // stderr text may appear in between.
  EXPECT_EQ(text, "{\"type\":\"one\"}\n{\"type\":\"two\"}\ninput:[]\n");
  loop.run([&] { ch->close(); });
  EXPECT_EQ(clientErr(), "<nil>");
}

TEST_P(InteropTest, KeepaliveRequestIsAnsweredAndReadsAsAlive) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (int i = 0; i < 3; ++i) {
    auto r = loop.call(client->sendRequest("keepalive@openssh.com"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // An error would mean that no answer came, while false means that the server answered with a
    // refusal. For a keepalive either answer shows that the server is alive.
    EXPECT_FALSE(*r) << "the server does not know it and says so";
  }
}

// The generator puts the server's name into the test name, as in
// Servers/InteropTest.ManyChannelsAtOnceBothWays/dropbear.
INSTANTIATE_TEST_SUITE_P(Servers, InteropTest, ::testing::Values(kSshd, kDropbear),
                         [](const auto& p) { return std::string(p.param.name); });

// Key re-exchanges in the middle of bulk traffic, started by both sides:
// the connection layer keeps writing on many channels and must neither
// stall nor lose bytes.
class SshdRekeyTest : public InteropTest {};

TEST_P(SshdRekeyTest, BulkTrafficSurvivesRepeatedKeyExchanges) {
  // The server is started here and not through startServer, because the re-key limit has to be in
  // its options.
  test::SshdOptions o;
  o.rekeyLimit = "512K";
  auto s = test::Sshd::start(o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_NO_FATAL_FAILURE(
      connect(std::move(*s), [](ClientConfig& c) { c.rekeyBytes = 300 * 1024; }));
  ASSERT_NO_FATAL_FAILURE(bulkBothWays(4));
  EXPECT_EQ(clientErr(), "<nil>");
  // Without this count the test would also pass if no re-key ever took place. Four connections
  // carry at least 4 MiB each way, more than thirteen times the client's 300 KiB limit.
  EXPECT_GE(loop.run([&] { return client->transport().kexCount(); }), 4u)
      << "the limits must have forced re-keys";
}

// The test body starts sshd whatever the parameter says, so another kind listed here would run
// sshd under the wrong name.
INSTANTIATE_TEST_SUITE_P(Servers, SshdRekeyTest, ::testing::Values(kSshd),
                         [](const auto& p) { return std::string(p.param.name); });

// Signals to sshd's per-connection process.
class SshdSignalTest : public InteropTest {};

TEST_P(SshdSignalTest, StoppedServerLeavesRequestWaitingUntilClose) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // A stopped process keeps its TCP connection open, so our side sees neither a reply nor an error
  // and the request simply waits.
  ASSERT_FALSE(srv->signalSessions(SIGSTOP));
  auto r = loop.spawn(client->sendRequest("keepalive@openssh.com"));
  EXPECT_EQ(r.wait_for(300ms), std::future_status::timeout) << "no reply from a stopped server";
  closeClient();
  ASSERT_EQ(r.wait_for(kWait), std::future_status::ready) << "close must end the wait";
  auto res = r.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(errConnClosed())) << res.error().text();
  // A stopped process does not act on an ordinary termination signal until it is continued, so it
  // is resumed before TearDown stops the server.
  srv->signalSessions(SIGCONT);
}

TEST_P(SshdSignalTest, KilledServerEndsTheConnectionAndPendingCalls) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto l = listen();
  ASSERT_TRUE(l);
  auto acc = loop.spawn(l->accept());
  // Stopping the process first makes sure that the request is still unanswered when the connection
  // dies. SIGKILL takes effect on a stopped process as well.
  ASSERT_FALSE(srv->signalSessions(SIGSTOP));
  auto req = loop.spawn(client->sendRequest("keepalive@openssh.com"));
  EXPECT_EQ(req.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(srv->signalSessions(SIGKILL));

  ASSERT_EQ(running.wait_for(kWait), std::future_status::ready)
      << "the end of the stream must end the connection";
  // The error the client keeps is the reference for the rest of the test: the pending request, the
  // blocked accept and a call made afterwards must all report the same one.
  const Error err = loop.run([&] { return client->err(); });
  EXPECT_TRUE(err);
  ASSERT_EQ(req.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(req.get().error(), err);
  ASSERT_EQ(acc.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(acc.get().error(), err);
  EXPECT_EQ(loop.call(client->openSession()).error(), err);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshdSignalTest, ::testing::Values(kSshd),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drel::ssh
