// The host-key check: the callback decides, its refusal is the cause of
// the handshake error, and an accepted key still has to have signed the
// key exchange.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sdk/base/text.h"
#include "sdk/ssh/wire.h"
#include "tests/ssh/base64.h"
#include "tests/ssh/ssh_fixture.h"
#include "tests/support/net.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::configFor;
using testing::dialServer;
using testing::TestLoop;

// An ed25519 key that no server has, as an authorized-keys line.
std::string strangerEd25519() {
  Bytes blob;
  WireWriter w(blob);
  std::uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  w.string("ssh-ed25519");
  w.string(ByteView(raw, sizeof raw));
  return "ssh-ed25519 " + testing::base64(blob) + " stranger";
}

// The pinned check as the library does it, recording what it was shown.
struct PinnedCheck {
  std::vector<std::vector<std::uint8_t>> pins;
  Error refusal = Error::make("test: host key verification failed");
  int calls = 0;
  std::string dialed;
  NetAddr remote;
  std::string keyType;

  HostKeyCallback callback() {
    return [this](std::string_view d, const NetAddr& r, const PublicKey& key) -> Error {
      ++calls;
      dialed = std::string(d);
      remote = r;
      keyType = key.type();
      for (const auto& p : pins) {
        if (p == key.blob()) return {};
      }
      return refusal;
    };
  }
};

struct PinCase {
  const char* name;
  // Which lines to pin: "ed25519" is the server's key, "ecdsa256" the
  // server's other key (not offered: the client asks for ed25519 only),
  // "stranger" a key the server does not have.
  std::vector<std::string> pins;
  bool accepted;
};

class Pinning : public ::testing::TestWithParam<PinCase> {};

TEST_P(Pinning, DecidesTheHandshake) {
  test::SshdOptions o;
  o.hostKeyTypes = {"ecdsa256", "ed25519"};
  auto srv = test::Sshd::start(o);
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  PinnedCheck check;
  for (const auto& p : GetParam().pins) {
    const std::string line = p == "stranger" ? strangerEd25519() : (*srv)->hostKey(p);
    auto key = PublicKey::parseAuthorizedKey(line);
    ASSERT_TRUE(key.ok()) << key.error().text();
    check.pins.push_back(key->blob());
  }
  ClientConfig cfg = configFor(**srv);
  cfg.hostKeyAlgorithms = {"ssh-ed25519"};
  cfg.hostKeyCallback = check.callback();

  TestLoop loop;
  auto sock = loop.run(drel::dialTcp((*srv)->address(), 5s));
  ASSERT_TRUE(sock.ok()) << sock.error().text();
  auto t = loop.run(testing::handshakeWithin(std::move(*sock), "node.example:22", cfg, 10s));

  EXPECT_EQ(check.calls, 1);
  EXPECT_EQ(check.dialed, "node.example:22");
  EXPECT_EQ(check.remote.address, (*srv)->address());
  EXPECT_EQ(check.keyType, "ssh-ed25519");
  if (GetParam().accepted) {
    ASSERT_TRUE(t.ok()) << t.error().text();
    auto r = loop.run(testing::roundTrip(**t));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return;
  }
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(check.refusal));
  EXPECT_EQ(t.error().text(), "ssh: handshake failed: test: host key verification failed");
  // The connection is closed with the failed handshake: the server's
  // process for it ends.
  const auto until = Clock::now() + 5s;
  while (!(*srv)->sessionPids().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*srv)->sessionPids().empty()) << "the server still serves the refused connection";
}

const PinCase kPinCases[] = {
    {"NothingPinned", {}, false},
    {"SecondOfTwoPinned", {"ecdsa256", "ed25519"}, true},
    {"SameTypeOtherKey", {"stranger"}, false},
    {"OnlyTheKeyNotOffered", {"ecdsa256"}, false},
};

INSTANTIATE_TEST_SUITE_P(HostKey, Pinning, ::testing::ValuesIn(kPinCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Relays one connection to a server and lets a test change the server's
// packets while they are still in plain text (up to its NEWKEYS).
class Relay {
 public:
  using Hook = std::function<void(Bytes& packet)>;

  static std::unique_ptr<Relay> start(const std::string& server, Hook hook) {
    auto l = test::listenTcp("127.0.0.1:0");
    if (!l.ok()) return nullptr;
    auto r = std::unique_ptr<Relay>(new Relay);
    r->listener_ = std::move(*l);
    r->thread_ = std::thread([rp = r.get(), server, hook] { rp->run(server, hook); });
    return r;
  }
  ~Relay() {
    listener_->close();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& c : conns_) c->close();
    }
    thread_.join();
  }
  std::string address() const { return listener_->addr().address; }

 private:
  Relay() = default;

  void run(const std::string& server, const Hook& hook) {
    auto c = listener_->accept();
    if (!c.ok()) return;
    auto s = test::dialTcp(server, 5s);
    if (!s.ok()) {
      (*c)->close();
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      conns_ = {*c, *s};
    }
    std::thread up([c = *c, s = *s] {
      test::copyStream(*s, *c);
      s->close();
    });
    down(**s, **c, hook);
    (*c)->close();
    up.join();
  }

  static bool readFull(test::Conn& from, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      auto r = from.read({p, n});
      if (!r.ok()) return false;
      p += *r;
      n -= *r;
    }
    return true;
  }

  // Server to client: lines up to the identification, then plain packets
  // through the hook up to NEWKEYS, then the rest as it is.
  static void down(test::Conn& from, test::Conn& to, const Hook& hook) {
    std::string line;
    std::uint8_t b = 0;
    for (int i = 0; i < 4096; ++i) {
      if (!readFull(from, &b, 1)) return;
      line.push_back(static_cast<char>(b));
      if (b != '\n') continue;
      if (to.write(asBytes(line))) return;
      if (line.rfind("SSH-", 0) == 0) break;
      line.clear();
    }
    for (int i = 0; i < 64; ++i) {
      Bytes packet(4);
      if (!readFull(from, packet.data(), 4)) return;
      const std::uint32_t len = getUint32(packet.data());
      if (len > 65536) return;
      packet.resize(4 + len);
      if (!readFull(from, packet.data() + 4, len)) return;
      const std::uint8_t type = packet[5];
      hook(packet);
      if (to.write(packet)) return;
      if (type == 21) break;
    }
    test::copyStream(to, from);
  }

  std::unique_ptr<test::Listener> listener_;
  std::mutex mu_;
  std::vector<test::ConnPtr> conns_;
  std::thread thread_;
};

TEST(HostKey, PinnedKeyWithoutAValidSignatureIsRefused) {
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  std::atomic<bool> tampered{false};
  auto relay = Relay::start((*srv)->address(), [&](Bytes& p) {
    if (p[5] != 31) return;  // KEX_ECDH_REPLY
    // The signature is the payload's last field: flip its last byte.
    const std::size_t padding = p[4];
    p[p.size() - padding - 1] ^= 0x01;
    tampered = true;
  });
  ASSERT_TRUE(relay);
  PinnedCheck check;
  auto key = PublicKey::parseAuthorizedKey((*srv)->hostKey("ed25519"));
  ASSERT_TRUE(key.ok());
  check.pins.push_back(key->blob());
  ClientConfig cfg = configFor(**srv);
  cfg.hostKeyCallback = check.callback();

  TestLoop loop;
  auto t = loop.run(dialServer(relay->address(), cfg));
  EXPECT_TRUE(tampered);
  ASSERT_FALSE(t.ok()) << "a forged key exchange was accepted";
  EXPECT_FALSE(t.error().is(check.refusal));
  EXPECT_NE(t.error().text().find("did not sign the key exchange"), std::string::npos)
      << t.error().text();
}

TEST(HostKey, UntouchedRelayPasses) {
  // The relay itself is sound: without tampering the handshake succeeds.
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto relay = Relay::start((*srv)->address(), [](Bytes&) {});
  ASSERT_TRUE(relay);
  TestLoop loop;
  auto t = loop.run(dialServer(relay->address(), configFor(**srv)));
  ASSERT_TRUE(t.ok()) << t.error().text();
}

TEST(HostKey, HandshakeNeedsACheck) {
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  ClientConfig cfg = configFor(**srv);
  cfg.hostKeyCallback = nullptr;
  TestLoop loop;
  auto t = loop.run(dialServer(**srv, cfg));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "ssh: handshake failed: ssh: no host key check configured");
}

}  // namespace
}  // namespace drel::ssh
