// The established transport against real servers: password refusal,
// re-keying started by either side while several tasks write at once,
// other messages going before queued channel data, and closing.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sdk/ssh/auth.h"
#include "sdk/ssh/wire.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::configFor;
using testing::dialServer;
using testing::keepaliveRequest;
using testing::kexCount;
using testing::roundTrip;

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

class BothServers : public ::testing::TestWithParam<bool> {};

TEST_P(BothServers, WrongPasswordIsRefusedWithoutShowingIt) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  const std::string wrong = "not-" + srv->password();
  cfg.password = [wrong] { return wrong; };
  auto t = dialServer(*srv, cfg);
  ASSERT_FALSE(t.ok());
  const std::string text = t.error().text();
  EXPECT_EQ(
      text.rfind("ssh: handshake failed: ssh: password authentication failed for user \"drel\"", 0),
      0u)
      << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_EQ(text.find(srv->password()), std::string::npos) << text;
}

// Writers send IGNORE messages and global requests from several tasks; the
// reader counts the replies and sends requests of its own as it goes.
// Every request must be answered: a message sent in the middle of a key
// exchange would be refused by the server and its reply lost. A re-key may
// still be running when this returns; the next writer then waits for the
// next reader.
struct Traffic {
  int writers = 3;
  std::size_t bytesPerWriter = 1 << 20;
};

void pushTraffic(Transport& t, const Traffic& load) {
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr int kReaderRequests = 20;
  std::atomic<int> sent{0};
  std::atomic<bool> writersDone{false};
  std::promise<Error> readerResult;
  std::thread reader([&] {
    std::vector<std::uint8_t> in;
    int replies = 0;
    int own = 0;
    for (;;) {
      if (writersDone.load() && replies == sent.load()) break;
      if (Error e = t.readPacket(in)) {
        readerResult.set_value(e);
        return;
      }
      if (in[0] == 80) continue;  // the server's own global requests
      if (in[0] != 81 && in[0] != 82) {
        readerResult.set_value(Error::make("unexpected message " + std::to_string(in[0])));
        return;
      }
      ++replies;
      if (own < kReaderRequests) {
        ++own;
        ++sent;
        if (Error e = t.writePacket(keepaliveRequest())) {
          readerResult.set_value(e);
          return;
        }
      }
    }
    readerResult.set_value({});
  });
  std::vector<std::thread> writers;
  std::vector<Error> writeErrs(static_cast<std::size_t>(load.writers));
  for (int w = 0; w < load.writers; ++w) {
    writers.emplace_back([&, w] {
      Bytes ignore;
      WireWriter ww(ignore);
      ww.byte(2);
      ww.string(Bytes(kChunk, static_cast<std::uint8_t>(w)));
      for (std::size_t done = 0; done < load.bytesPerWriter; done += kChunk) {
        ++sent;
        Error e = t.writePacket(keepaliveRequest());
        if (!e) e = t.writePacket(ignore);
        if (e) {
          writeErrs[static_cast<std::size_t>(w)] = e;
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  writersDone = true;
  // One more request makes sure the reader wakes up to see the end.
  ++sent;
  EXPECT_FALSE(t.writePacket(keepaliveRequest()));
  auto fut = readerResult.get_future();
  reader.join();
  for (const auto& e : writeErrs) EXPECT_FALSE(e) << e.text();
  if (fut.valid()) {
    const Error e = fut.get();
    EXPECT_FALSE(e) << e.text();
  }
}

TEST_P(BothServers, ClientRekeysWhileTasksWrite) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  cfg.rekeyBytes = 128 * 1024;
  auto t = dialServer(*srv, cfg);
  ASSERT_TRUE(t.ok()) << t.error().text();
  testing::Watchdog wd(**t, 60s);
  // Each round sends 768 KiB, enough to start a re-key; a re-key still
  // running at the end of a round holds up the next round's writers.
  for (int round = 0; round < 4; ++round)
    pushTraffic(**t, {.writers = 3, .bytesPerWriter = 256 * 1024});
  EXPECT_GE(kexCount(**t), 4u);
}

TEST_P(BothServers, ClosingUnblocksTheReaderAndFailsLaterCalls) {
  auto srv = startServer(GetParam());
  ASSERT_TRUE(srv);
  auto t = dialServer(*srv, configFor(*srv));
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> in;
    for (int i = 0; i < 16; ++i) {
      if (Error e = (*t)->readPacket(in)) return e;
    }
    return Error::make("the reader was never unblocked");
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*t)->close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  const Error e = read.get();
  EXPECT_TRUE(e.hasKind(ErrKind::closed)) << e.text();
  EXPECT_TRUE((*t)->writePacket(keepaliveRequest()).hasKind(ErrKind::closed));
  std::vector<std::uint8_t> in;
  EXPECT_EQ((*t)->readPacket(in), e);
  EXPECT_FALSE((*t)->close());
}

INSTANTIATE_TEST_SUITE_P(Transport, BothServers, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Dropbear" : "Sshd"; });

// A connection whose writes wait at a gate while it is shut, and that
// records the size of every write in the order they pass.
class GatedConn final : public ConnWrapper {
 public:
  explicit GatedConn(ConnPtr inner) : ConnWrapper(std::move(inner)) {}

  // Shuts the gate and forgets the writes so far.
  void shut() {
    std::lock_guard<std::mutex> lk(mu_);
    shut_ = true;
    sizes_.clear();
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  bool waitForWaiters(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return waiting_ >= n; });
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    return sizes_;
  }

  Error write(std::span<const std::uint8_t> data) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lk, 10s, [&] { return !shut_; });
      --waiting_;
      sizes_.push_back(data.size());
    }
    return inner()->write(data);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  int waiting_ = 0;
  std::vector<std::size_t> sizes_;
};

// With many tasks sending channel data, the write lock passes from one to
// the next; a keepalive queued among them must not wait behind them all.
TEST(Transport, OtherMessagesGoBeforeQueuedChannelData) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  const ClientConfig cfg = configFor(*srv);
  auto c = dialTcp(srv->address(), 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto gate = std::make_shared<GatedConn>(*c);
  auto lists = chooseAlgorithms(cfg.kexAlgorithms, cfg.hostKeyAlgorithms, cfg.ciphers, cfg.macs);
  ASSERT_TRUE(lists.ok());
  TransportImpl t(gate, cfg, *lists);
  ASSERT_FALSE(t.handshake(srv->address(), cfg.hostKeyCallback));
  ASSERT_FALSE(authenticatePassword(t, cfg.user, cfg.password));
  t.setStage(Stage::connected);
  testing::Watchdog wd(t, 30s);

  // Channel data stand-ins: SSH_MSG_IGNORE with a 32 KiB body.
  const std::vector<std::uint8_t> body(32 * 1024, 0x5a);
  const std::uint8_t head[5] = {2, 0, 0, 0x80, 0};  // the body's length, 32768
  constexpr int kWriters = 6;
  gate->shut();
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < 3; ++n) {
        if (t.writePacketParts(head, body)) return;
      }
    });
  }
  // One writer is at the gate with the lock, the others wait for it.
  ASSERT_TRUE(gate->waitForWaiters(1));
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> asking{false};
  std::thread keepalive([&] {
    asking = true;
    EXPECT_FALSE(t.writePacket(keepaliveRequest()));
  });
  while (!asking.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  gate->open();
  keepalive.join();
  for (auto& w : writers) w.join();

  const auto sizes = gate->sizes();
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_GT(sizes[0], body.size());
  EXPECT_LT(sizes[1], 256u) << "the keepalive went out behind channel data";
  EXPECT_EQ(sizes.size(), std::size_t{3 * kWriters + 1});
}

TEST(Transport, ServerRekeysOnItsLimit) {
  auto srv = startServer(false, "64K");
  ASSERT_TRUE(srv);
  auto t = dialServer(*srv, configFor(*srv));  // our own limit stays at 1 GiB
  ASSERT_TRUE(t.ok()) << t.error().text();
  testing::Watchdog wd(**t, 60s);
  // sshd starts its re-key when it next sends after passing its limit:
  // every round ends with replies, and passes the limit.
  for (int round = 0; round < 4; ++round)
    pushTraffic(**t, {.writers = 1, .bytesPerWriter = 128 * 1024});
  EXPECT_GE(kexCount(**t), 4u);
}

TEST(Transport, RekeysAfterTheIntervalAndWithoutStrictKex) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  ClientConfig cfg = configFor(*srv);
  cfg.rekeyInterval = 30ms;
  cfg.rekeyBytes = 256 * 1024;
  auto t = testing::dialWithoutStrictKex(*srv, cfg);
  ASSERT_TRUE(t.ok()) << t.error().text();
  testing::Watchdog wd(**t, 60s);
  EXPECT_FALSE((*t)->algorithms().strictKex);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(10ms);
    auto r = roundTrip(**t);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_GE((*t)->kexCount(), 3u);
  // Byte-driven re-keys without sequence-number resets.
  const auto before = (*t)->kexCount();
  for (int round = 0; round < 3; ++round)
    pushTraffic(**t, {.writers = 2, .bytesPerWriter = 256 * 1024});
  EXPECT_GE((*t)->kexCount(), before + 3);
}

TEST(Transport, LostServerFailsTheReader) {
  auto srv = startServer(false);
  ASSERT_TRUE(srv);
  auto t = dialServer(*srv, configFor(*srv));
  ASSERT_TRUE(t.ok()) << t.error().text();
  testing::Watchdog wd(**t, 10s);
  ASSERT_FALSE(srv->signalSessions(SIGKILL));
  std::vector<std::uint8_t> in;
  Error e;
  for (int i = 0; i < 16 && !e; ++i) e = (*t)->readPacket(in);
  EXPECT_TRUE(e) << "no error after the server died";
  // Every later call fails the same way.
  EXPECT_EQ((*t)->readPacket(in), e);
}

}  // namespace
}  // namespace drel::ssh
