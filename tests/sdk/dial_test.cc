// Reaching the edge node: host keys pinned by the connect answer, the
// handshake's deadline, and a connection that outlives the dial.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "sdk/node_link.h"
#include "tests/sdk/stack.h"
#include "tests/support/hostkeys.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/servers.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

Awaitable<void> recordDial(connectResponse answer, TunnelTuning tuning, Error& out) {
  auto transport = co_await dial(answer, tuning);
  if (!transport.ok()) {
    out = transport.error();
    co_return;
  }
  (*transport)->close(errConnClosed());
  out = Error{};
}

// The dial, abandoned after `patience`.
Awaitable<Error> dialAndClose(connectResponse answer, TunnelTuning tuning, Duration patience) {
  Error out = Error::make("the dial was abandoned without an error");
  co_await (recordDial(std::move(answer), std::move(tuning), out) || sleepFor(patience));
  co_return out;
}

// The host-key algorithm the node signed with, once dialled.
Awaitable<Result<std::string>> dialForHostKey(connectResponse answer) {
  auto transport = co_await dial(answer, TunnelTuning{});
  if (!transport.ok()) co_return transport.error();
  std::string alg = (*transport)->algorithms().hostKey;
  (*transport)->close(errConnClosed());
  co_return alg;
}

// Sends `n` keepalive requests and waits for each reply, then closes.
Awaitable<Error> keepalives(ssh::Client& client, int n) {
  Error err;
  for (int i = 0; i < n && !err; ++i) {
    auto reply = co_await client.sendRequest(std::string(kKeepAliveRequest));
    if (!reply.ok()) err = reply.error();
  }
  client.close();
  co_return err;
}

// Dials, then keeps the connection busy past the dial: how many key
// exchanges it went through.
Awaitable<Result<std::uint64_t>> dialAndKeepBusy(connectResponse answer, TunnelTuning tuning,
                                                 int requests) {
  auto transport = co_await dial(answer, tuning);
  if (!transport.ok()) co_return transport.error();
  ssh::Client client(std::move(*transport));
  auto [ran, sent] = co_await (client.run() && keepalives(client, requests));
  if (sent) co_return sent;
  co_return client.transport().kexCount();
}

// Dials the node of `answer` on a loop of this thread, and closes the
// connection again when it was made. The caller gives up after `patience`.
Error dialOnce(connectResponse answer, TunnelTuning tuning, Duration patience = 30s) {
  return test::runLoop(dialAndClose(std::move(answer), std::move(tuning), patience));
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
    test::SshdOptions opts;
    opts.hostKeyTypes = {"ed25519", "rsa"};
    opts.hostKeyAlgorithms = "ssh-ed25519";  // the node presents its ed25519 key
    auto s = test::Sshd::start(opts);
    ASSERT_TRUE(s.ok()) << s.error().text();
    sshd_ = std::move(*s);
  }
  connectResponse answer(std::vector<std::string> keys) const {
    connectResponse a;
    a.Address = sshd_->address();
    a.Token = sshd_->password();
    for (auto& k : keys) a.HostKeys.push_back({std::move(k)});
    return a;
  }
  std::unique_ptr<test::Sshd> sshd_;
};

TEST_F(DialTest, PinnedHostKeys) {
  // Another key of the same type: what the node would present if it were
  // someone else.
  auto other = test::hostKeyFile(test::KeyTool::dropbear, "ed25519");
  ASSERT_TRUE(other.ok()) << other.error().text();
  const std::string ed = sshd_->hostKey("ed25519");
  const std::string rsa = sshd_->hostKey("rsa");
  const std::string refused = "drel: host key verification failed for " + sshd_->address();
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    bool ok;
  } cases[] = {
      {"the presented key", {ed}, true},
      {"the second of two pinned keys", {rsa, ed}, true},
      {"with options and a comment", {"no-pty " + ed + " node-7"}, true},
      {"no pinned key", {}, false},
      {"right type, other key", {other->publicLine}, false},
      {"only the node's other key", {rsa}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = dialOnce(answer(c.keys), TunnelTuning{});
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "ssh: handshake failed: " + refused);
    EXPECT_NE(err.text().find(refused), std::string::npos);
  }
}

TEST_F(DialTest, UnparsableKeyFailsBeforeAnyConnection) {
  // Nothing listens on the address; the parse error comes before any dial.
  auto a = answer({sshd_->hostKey("ed25519"), "not a key"});
  a.Address = "127.0.0.1:9";
  const Error err = dialOnce(a, TunnelTuning{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("drel: parse host key: ", 0), 0u) << err.text();
}

TEST_F(DialTest, SilentNodeFailsAtTheHandshakeDeadline) {
  test::SilentNode silent;
  ASSERT_TRUE(silent.ok());
  auto a = answer({sshd_->hostKey("ed25519")});
  a.Address = silent.address();
  TunnelTuning tuning;
  tuning.handshakeTimeout = 200ms;
  const auto start = Clock::now();
  const Error err = dialOnce(a, tuning);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.hasKind(ErrKind::timeout)) << err.text();
  EXPECT_EQ(err.text().rfind("ssh: handshake failed: ", 0), 0u) << err.text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST_F(DialTest, CancellationAbortsTheHandshake) {
  test::SilentNode silent;
  ASSERT_TRUE(silent.ok());
  auto a = answer({sshd_->hostKey("ed25519")});
  a.Address = silent.address();
  const auto start = Clock::now();
  const Error err = dialOnce(a, TunnelTuning{}, 100ms);
  EXPECT_LT(Clock::now() - start, 2s) << "the 10 s deadline must not be what ends it";
  EXPECT_EQ(err.text(), "ssh: handshake failed: context canceled");
  EXPECT_TRUE(err.is(ErrCanceled()));
}

// The dial's own frame (its SSH configuration, the pinned-key check among
// it) is gone once it has returned; the connection re-keys on without it.
// This binary runs under AddressSanitizer with stack-use-after-return
// detection in the sanitizer build (tests/sdk/CMakeLists.txt).
TEST_F(DialTest, ConnectionRekeysLongAfterTheDialReturned) {
  TunnelTuning tuning;
  tuning.sshConfig = [](ssh::ClientConfig& c) { c.rekeyBytes = 2048; };
  auto kexes = test::runLoop(dialAndKeepBusy(answer({sshd_->hostKey("ed25519")}), tuning, 200));
  ASSERT_TRUE(kexes.ok()) << kexes.error().text();
  EXPECT_GE(*kexes, 3u);
}

// A node with several host keys is reached whichever one of them its answer
// pins: the pinned key's algorithms are offered first, so the node
// presents that key.
TEST(Dial, ReachesANodePinnedByAnyOneOfItsKeys) {
  ASSERT_EQ(::geteuid(), 0u) << "this test starts sshd and creates a user: run it as root";
  test::SshdOptions opts;
  opts.hostKeyTypes = {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"};
  auto sshd = test::Sshd::start(opts);
  ASSERT_TRUE(sshd.ok()) << sshd.error().text();
  const struct {
    const char* pinned;
    const char* algorithm;  // the one the node then signs with
  } cases[] = {
      {"ed25519", "ssh-ed25519"},
      {"ecdsa256", "ecdsa-sha2-nistp256"},
      {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"},
      {"rsa", "rsa-sha2-512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinned);
    connectResponse a;
    a.Address = (*sshd)->address();
    a.Token = (*sshd)->password();
    a.HostKeys.push_back({(*sshd)->hostKey(c.pinned)});
    ASSERT_FALSE(a.HostKeys[0].Key.empty());
    auto alg = test::runLoop(dialForHostKey(a));
    ASSERT_TRUE(alg.ok()) << alg.error().text();
    EXPECT_EQ(*alg, c.algorithm);
  }
}

}  // namespace
}  // namespace drel
