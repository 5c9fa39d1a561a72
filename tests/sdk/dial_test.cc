// Reaching the edge node: host keys pinned by the connect answer, and the
// handshake's deadline.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "sdk/base/socket.h"
#include "sdk/tunnel_internal.h"
#include "tests/support/hostkeys.h"
#include "tests/support/servers.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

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
    auto t = dial(Scope::root(), answer(c.keys), TunnelTuning{});
    if (c.ok) {
      ASSERT_TRUE(t.ok()) << t.error().text();
      (*t)->close();
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "ssh: handshake failed: " + refused);
    EXPECT_NE(t.error().text().find(refused), std::string::npos);
  }
}

TEST_F(DialTest, UnparsableKeyFailsBeforeAnyConnection) {
  // Nothing listens on the address; the parse error comes before any dial.
  auto a = answer({sshd_->hostKey("ed25519"), "not a key"});
  a.Address = "127.0.0.1:9";
  auto t = dial(Scope::root(), a, TunnelTuning{});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().rfind("drel: parse host key: ", 0), 0u) << t.error().text();
}

TEST_F(DialTest, SilentNodeFailsAtTheHandshakeDeadline) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Signal release;
  std::thread accepter([&] {
    auto c = (*l)->accept();  // accepts, never says a word
    release.waitFor(5s);
  });
  auto a = answer({sshd_->hostKey("ed25519")});
  a.Address = (*l)->addr().address;
  TunnelTuning tuning;
  tuning.handshakeTimeout = 200ms;
  const auto start = Clock::now();
  auto t = dial(Scope::root(), a, tuning);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().hasKind(ErrKind::timeout)) << t.error().text();
  EXPECT_EQ(t.error().text().rfind("ssh: handshake failed: ", 0), 0u) << t.error().text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  release.close();
  (*l)->close();
  accepter.join();
}

TEST_F(DialTest, ScopeEndAbortsTheHandshake) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Signal release;
  std::thread accepter([&] {
    auto c = (*l)->accept();
    release.waitFor(5s);
  });
  auto a = answer({sshd_->hostKey("ed25519")});
  a.Address = (*l)->addr().address;
  auto [scope, cancel] = Scope::root().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = Clock::now();
  auto t = dial(scope, a, TunnelTuning{});
  EXPECT_LT(Clock::now() - start, 2s) << "the 10 s deadline must not be what ends it";
  EXPECT_FALSE(t.ok());
  canceller.join();
  release.close();
  (*l)->close();
  accepter.join();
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
    auto t = dial(Scope::root(), a, TunnelTuning{});
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ((*t)->algorithms().hostKey, c.algorithm);
    (*t)->close();
  }
}

}  // namespace
}  // namespace drel
