// The established transport: against real servers, password refusal,
// re-keying started by either side while coroutines write at once,
// closing, and a lost server; against a plain peer that does not read,
// other messages going before channel data that waits; against a scripted
// server that withholds its part of a re-key, the bounds that end it.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <future>

#include "sdk/base/text.h"
#include "sdk/ssh/wire.h"
#include "tests/ssh/plain_peer.h"
#include "tests/ssh/scripted_server.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::configFor;
using testing::dialServer;
using testing::keepaliveRequest;
using testing::roundTrip;
using testing::ScriptedServer;
using testing::ServerConn;
using testing::TestLoop;

std::unique_ptr<test::TestServer> startServer(bool dropbear, const std::string& rekeyLimit = {}) {
  if (dropbear) {
    auto s = test::Dropbear::start();
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  test::SshdOptions o;
  o.rekeyLimit = rekeyLimit;
  auto s = test::Sshd::start(o);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

// A transport with its write loop running on the test's loop; closed, and
// its write loop ended, when the test ends.
class Connection {
 public:
  Connection(TestLoop& loop, std::unique_ptr<Transport> t)
      : loop_(loop), t_(std::move(t)), writing_(loop.spawn(t_->writeLoop())) {}
  ~Connection() {
    t_->close(errConnClosed());
    loop_.wait(writing_);
  }
  Transport& operator*() { return *t_; }
  Transport* operator->() { return t_.get(); }

 private:
  TestLoop& loop_;
  std::unique_ptr<Transport> t_;
  std::future<Error> writing_;
};

// Reads until the transport fails, through at most 16 messages for us.
Awaitable<Error> readUntilError(Transport& t) {
  for (int i = 0; i < 16; ++i) {
    auto m = co_await t.readMessage();
    if (!m.ok()) co_return m.error();
  }
  co_return Error::make("test: the reader never failed");
}

class BothServers : public ::testing::TestWithParam<bool> {};

TEST_P(BothServers, WrongPasswordIsRefusedWithoutShowingIt) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  const std::string wrong = "not-" + srv->password();
  cfg.password = [wrong] { return wrong; };
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, cfg));
  ASSERT_FALSE(t.ok());
  const std::string text = t.error().text();
  EXPECT_EQ(
      text.rfind("ssh: handshake failed: ssh: password authentication failed for user \"drel\"", 0),
      0u)
      << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_EQ(text.find(srv->password()), std::string::npos) << text;
}

// Writers send channel data stand-ins (IGNORE messages built in place
// when the write loop pulls data, in turns) and global requests; the
// reader counts the replies and sends requests of its own as it goes.
// Every request must be answered: a message sent in the middle of a key
// exchange would be refused by the server and its reply lost. A re-key may
// still be running when a round ends; the next round's data then waits.
struct Load {
  int writers = 3;
  std::size_t bytesPerWriter = 1 << 20;
};

constexpr std::size_t kChunk = 16 * 1024;
constexpr int kReaderRequests = 20;

struct Counts {
  int sent = 0;
  int replies = 0;
  Error err;
};

// The transport's data source for `left[w]` bytes per writer: a chunk
// from each writer in turn, each followed by a keepalive request.
void pullData(Transport& t, std::vector<std::size_t>& left, std::size_t& turn, Counts& n) {
  while (t.canSendData() && !n.err) {
    std::size_t w = 0;
    while (w < left.size() && left[(turn + w) % left.size()] == 0) ++w;
    if (w == left.size()) return;
    const std::size_t writer = (turn + w) % left.size();
    turn = writer + 1;
    auto room = t.openData(5 + kChunk);
    room[0] = kMsgIgnore;
    putUint32(room.data() + 1, kChunk);
    std::memset(room.data() + 5, static_cast<int>(writer), kChunk);
    Error e = t.sealData(5 + kChunk);
    if (!e) {
      ++n.sent;
      e = t.send(keepaliveRequest());
    }
    if (e) n.err = e;
    left[writer] -= std::min(left[writer], kChunk);
  }
}

Awaitable<void> replyReader(Transport& t, int expected, Counts& n) {
  int own = 0;
  while (n.replies < expected) {
    auto m = co_await t.readMessage();
    if (!m.ok()) {
      if (!n.err) n.err = m.error();
      co_return;
    }
    if ((*m)[0] == 80) continue;  // the server's own global requests
    if ((*m)[0] != 81 && (*m)[0] != 82) {
      n.err = Error::make("test: unexpected message " + std::to_string((*m)[0]));
      co_return;
    }
    ++n.replies;
    if (own < kReaderRequests) {
      ++own;
      ++n.sent;
      if (Error e = t.send(keepaliveRequest())) {
        n.err = e;
        co_return;
      }
    }
  }
}

Awaitable<Error> pushTraffic(Transport& t, Load load) {
  Counts n;
  std::vector<std::size_t> left(load.writers, load.bytesPerWriter);
  std::size_t turn = 0;
  t.setDataSource([&] { pullData(t, left, turn, n); });
  t.dataReady();
  const std::size_t each = (load.bytesPerWriter + kChunk - 1) / kChunk;
  co_await replyReader(t, load.writers * static_cast<int>(each) + kReaderRequests, n);
  t.setDataSource(nullptr);
  if (n.err) co_return n.err;
  if (n.replies != n.sent) {
    co_return Error::make(format("test: %d requests, %d replies", {n.sent, n.replies}));
  }
  co_return Error{};
}

TEST_P(BothServers, ClientRekeysWhileTasksWrite) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  cfg.rekeyBytes = 128 * 1024;
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  Connection c(loop, std::move(*t));
  // Each round sends 768 KiB, enough to start a re-key; a re-key still
  // running at the end of a round holds up the next round's writers.
  for (int round = 0; round < 4; ++round) {
    const Error e = loop.run(pushTraffic(*c, {.writers = 3, .bytesPerWriter = 256 * 1024}));
    ASSERT_FALSE(e) << "round " << round << ": " << e.text();
  }
  EXPECT_GE(c->kexCount(), 4u);
}

TEST_P(BothServers, ClosingUnblocksTheReaderAndFailsLaterCalls) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, configFor(*srv)));
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto read = loop.spawn(readUntilError(**t));
  loop.run(sleepFor(50ms));
  ASSERT_EQ(read.wait_for(0s), std::future_status::timeout) << "the reader did not wait";
  (*t)->close(errConnClosed());
  const Error e = loop.wait(read, 5s);
  EXPECT_TRUE(e.is(errConnClosed())) << e.text();
  EXPECT_TRUE((*t)->send(keepaliveRequest()).is(errConnClosed()));
  EXPECT_EQ(loop.run((*t)->readMessage()).error(), e);
  (*t)->close(Error::make("test: a second close"));
  EXPECT_EQ((*t)->err(), e) << "the first reason stays";
}

INSTANTIATE_TEST_SUITE_P(Transport, BothServers, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Dropbear" : "Sshd"; });

// The transport's data source: up to `count` CHANNEL_DATA messages of 32
// KiB, each numbered by its first four bytes in the order they were sealed.
constexpr std::size_t kDataSize = 32 * 1024;

void numberedData(Transport& t, int count, int& sealed) {
  while (sealed < count && t.canSendData()) {
    auto room = t.openData(msg::kDataHeader + kDataSize);
    msg::encodeDataHeader(room.data(), 0, static_cast<std::uint32_t>(kDataSize));
    putUint32(room.data() + msg::kDataHeader, static_cast<std::uint32_t>(sealed));
    if (t.sealData(msg::kDataHeader + kDataSize)) return;
    ++sealed;
  }
}

// Returns true once the write path is stuck: a batch waits for the socket
// and no more data has been pulled for a while.
Awaitable<bool> writePathStuck(Transport& t, const int& sealed) {
  int last = -1;
  int still = 0;
  for (int i = 0; i < 5000 && still < 20; ++i) {
    co_await sleepFor(1ms);
    still = sealed == last ? still + 1 : 0;
    last = sealed;
  }
  co_return still >= 20 && t.pendingOutput() > 0;
}

// Channel data fills the write path while the server reads nothing; a
// keepalive sent then goes out right behind the data already sealed, ahead
// of all the data still waiting to be, and that is little.
TEST(Transport, OtherMessagesGoBeforeQueuedChannelData) {
  constexpr int kTotal = 96;
  test::LoopThread loop;
  auto [sock, peerEnd] = test::socketPair(loop.executor());
  testing::Peer peer(peerEnd);
  auto t = loop.keep(loop.run(
      [s = std::move(sock)]() mutable { return Transport::withoutHandshake(std::move(s)); }));
  int sealed = 0;  // the loop's
  loop.run([&] { t->setDataSource([&] { numberedData(*t, kTotal, sealed); }); });
  auto writing = loop.spawn(t->writeLoop());
  ASSERT_TRUE(loop.call(writePathStuck(*t, sealed))) << "the write path never filled";
  const int before = loop.run([&] {
    EXPECT_FALSE(t->send(keepaliveRequest()));
    return sealed;
  });

  // The client's output, in order.
  int data = 0;
  int requestAt = -1;
  while (data < kTotal) {
    auto m = peer.next();
    ASSERT_TRUE(m) << "the output stopped after " << data << " data messages";
    if ((*m)[0] == msg::kGlobalRequest) {
      requestAt = data;
      continue;
    }
    ASSERT_EQ((*m)[0], msg::kData);
    EXPECT_EQ(getUint32(m->data() + msg::kDataHeader), static_cast<std::uint32_t>(data));
    ++data;
  }
  EXPECT_EQ(requestAt, before) << "the keepalive went out behind data sealed after it";
  EXPECT_LT(before, kTotal / 2) << "the keepalive waited behind " << before << " of " << kTotal
                                << " data messages";
  loop.run([&] { t->close(errConnClosed()); });
  test::await(writing);
}

// Keeps up traffic (requests out, replies in) through sshd's re-keys.
TEST(Transport, ServerRekeysOnItsLimit) {
  auto srv = startServer(false, "64K");
  ASSERT_TRUE(srv);
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, configFor(*srv)));  // our own limit stays at 1 GiB
  ASSERT_TRUE(t.ok()) << t.error().text();
  Connection c(loop, std::move(*t));
  // sshd starts its re-key when it next sends after passing its limit:
  // every round ends with replies, and passes the limit.
  for (int round = 0; round < 4; ++round) {
    const Error e = loop.run(pushTraffic(*c, {.writers = 1, .bytesPerWriter = 128 * 1024}));
    ASSERT_FALSE(e) << "round " << round << ": " << e.text();
  }
  EXPECT_GE(c->kexCount(), 4u);
}

// The handshake on a fresh connection, with the caller's configuration.
Awaitable<Result<std::unique_ptr<Transport>>> handshakeWith(std::string address,
                                                            const ClientConfig& cfg) {
  auto sock = co_await dialTcp(address, 5s);
  if (!sock.ok()) co_return sock.error();
  co_return co_await clientHandshake(std::move(*sock), address, cfg);
}

// The caller's configuration, its host-key check among it, may go as soon
// as the handshake has returned: re-keys compare with the first host key
// and use nothing of it (AddressSanitizer would report any use of the
// freed configuration).
TEST(Transport, RekeysAfterTheCallersConfigurationIsGone) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  auto cfg = std::make_unique<ClientConfig>(configFor(*srv));
  cfg->rekeyBytes = 64 * 1024;
  TestLoop loop;
  auto t = loop.run(handshakeWith(srv->address(), *cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  cfg.reset();
  Connection c(loop, std::move(*t));
  for (int round = 0; round < 3; ++round) {
    const Error e = loop.run(pushTraffic(*c, {.writers = 1, .bytesPerWriter = 128 * 1024}));
    ASSERT_FALSE(e) << "round " << round << ": " << e.text();
  }
  EXPECT_GE(c->kexCount(), 3u);
}

TEST(Transport, RekeysAfterTheIntervalAndWithoutStrictKex) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  cfg.rekeyInterval = 30ms;
  cfg.rekeyBytes = 256 * 1024;
  cfg.offerStrictKex = false;
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  Connection c(loop, std::move(*t));
  EXPECT_FALSE(c->algorithms().strictKex);
  for (int i = 0; i < 8; ++i) {
    loop.run(sleepFor(10ms));
    auto r = loop.run(roundTrip(*c));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_GE(c->kexCount(), 3u);
  // Byte-driven re-keys without sequence-number resets.
  const auto before = c->kexCount();
  for (int round = 0; round < 3; ++round) {
    const Error e = loop.run(pushTraffic(*c, {.writers = 2, .bytesPerWriter = 256 * 1024}));
    ASSERT_FALSE(e) << "round " << round << ": " << e.text();
  }
  EXPECT_GE(c->kexCount(), before + 3);
}

TEST(Transport, LostServerFailsTheReader) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, configFor(*srv)));
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_FALSE(srv->signalSessions(SIGKILL));
  const Error e = loop.run(readUntilError(**t), 10s);
  EXPECT_FALSE(e.text().starts_with("test:")) << e.text();
  // Every later call fails the same way.
  EXPECT_EQ(loop.run((*t)->readMessage()).error(), e);
  EXPECT_EQ((*t)->send(keepaliveRequest()), e);
}

// The scripted server's side of a re-key it withholds: it waits for our
// KEXINIT and never sends its own.
bool awaitKexInit(ServerConn& c) {
  for (int i = 0; i < 16; ++i) {
    auto m = c.next(10s);
    if (!m.ok()) return false;
    if ((*m)[0] == kMsgKexInit) return true;
  }
  return false;
}

// Replies to what the server sends meanwhile must wait for the exchange;
// a server that sends without end cannot make us hold them without end.
TEST(Transport, FloodDuringAWithheldRekeyFailsTheConnectionAtTheBound) {
  // Each unknown message earns a 5-byte UNIMPLEMENTED reply; 1 MiB of
  // them is the bound.
  constexpr long kBound = (1 << 20) / 5;
  constexpr long kMaxFlood = 5 * kBound;
  constexpr int kBatch = 1000;
  bool sawKexInit = false;
  long flooded = 0;  // the server's, read after join()
  auto srv = ScriptedServer::start({}, [&](ServerConn& c) {
    sawKexInit = awaitKexInit(c);
    if (!sawKexInit) return;
    const std::uint8_t unknown[] = {200};
    while (flooded < kMaxFlood) {
      if (c.send(unknown, kBatch)) return;
      flooded += kBatch;
    }
  });
  ASSERT_TRUE(srv);
  ClientConfig cfg = srv->clientConfig();
  cfg.rekeyBytes = 1;  // the first message after the handshake starts a re-key
  TestLoop loop;
  auto t = loop.run(dialServer(srv->address(), cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  Connection c(loop, std::move(*t));
  ASSERT_FALSE(c->send(keepaliveRequest()));
  const Error e = loop.run(readUntilError(*c));
  EXPECT_EQ(e.text(), "ssh: protocol error: too many messages wait for the key exchange");
  srv->join();
  EXPECT_TRUE(sawKexInit) << "the client never started its re-key";
  EXPECT_GE(flooded, kBound);
  EXPECT_LT(flooded, kMaxFlood) << "the client took the whole flood";
}

TEST(Transport, WithheldRekeyFailsAtTheKexTimeout) {
  bool sawKexInit = false;
  bool sawClose = false;
  Duration closedAfter{};
  auto srv = ScriptedServer::start({}, [&](ServerConn& c) {
    sawKexInit = awaitKexInit(c);
    const auto start = Clock::now();
    sawClose = sawKexInit && c.waitClosed(10s);
    closedAfter = Clock::now() - start;
  });
  ASSERT_TRUE(srv);
  ClientConfig cfg = srv->clientConfig();
  cfg.rekeyBytes = 1;
  cfg.kexTimeout = 300ms;
  TestLoop loop;
  auto t = loop.run(dialServer(srv->address(), cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  Connection c(loop, std::move(*t));
  // An IGNORE message starts the re-key; then nothing is sent at all.
  const std::uint8_t ignore[] = {kMsgIgnore, 0, 0, 0, 0};
  const auto start = Clock::now();
  ASSERT_FALSE(c->send(ignore));
  const Error e = loop.run(readUntilError(*c));
  const auto took = Clock::now() - start;
  EXPECT_EQ(e.text(), "ssh: the key exchange did not complete within 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  srv->join();
  EXPECT_TRUE(sawKexInit) << "the client never started its re-key";
  EXPECT_TRUE(sawClose) << "the server did not see the connection end";
  EXPECT_LT(closedAfter, 3s);
}

}  // namespace
}  // namespace drel::ssh
