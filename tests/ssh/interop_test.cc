// Our client against OpenSSH's sshd and dropbear: every algorithm we offer
// is agreed and carries traffic at least once, and the keys work in both
// directions (a global request goes out, its reply comes back).

#include <gtest/gtest.h>

#include <cctype>

#include "sdk/ssh/algorithms.h"

#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::configFor;
using testing::dialServer;
using testing::roundTrip;
using testing::TestLoop;

struct Case {
  std::string name;
  bool dropbear = false;
  std::vector<std::string> serverKeys{"ed25519"};
  // What the client offers; empty: our defaults.
  std::vector<std::string> kex, hostKey, ciphers, macs;
  bool offerStrictKex = true;
  // What must be agreed; empty: not checked.
  std::string wantKex, wantHostKey, wantCipher, wantMac;
};

// "hmac-sha2-256-etm@openssh.com" -> "hmac_sha2_256_etm_openssh_com"
std::string ident(std::string s) {
  for (auto& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
}

// Every cipher, every MAC (with a CTR cipher), every key exchange and every
// host-key algorithm, against both servers where the server has it.
// Dropbear here has no AES-GCM, no encrypt-then-MAC, no hmac-sha2-512 and
// no rsa-sha2-512. Then our order of preference: with strict key exchange
// (both servers have it) our order stands; when we do not offer it, AES-GCM
// goes before ChaCha20-Poly1305 and MACs over the plaintext before
// encrypt-then-MAC ones.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (bool db : {false, true}) {
    auto add = [&](const std::string& what) -> Case& {
      out.push_back({});
      out.back().name = (db ? "Dropbear_" : "Sshd_") + ident(what);
      out.back().dropbear = db;
      return out.back();
    };
    std::vector<std::string> ciphers = {"chacha20-poly1305@openssh.com", "aes128-ctr",
                                        "aes256-ctr"};
    if (!db) ciphers.insert(ciphers.end(), {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"});
    for (const auto& c : ciphers) {
      Case& k = add(c);
      k.ciphers = {c};
      k.wantCipher = c;
    }
    for (std::string m : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                          "hmac-sha2-256", "hmac-sha2-512"}) {
      if (db && m != "hmac-sha2-256") continue;
      Case& k = add(m);
      k.ciphers = {"aes256-ctr"};
      k.macs = {m};
      k.wantCipher = "aes256-ctr";
      k.wantMac = m;
    }
    for (std::string x :
         {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"}) {
      Case& k = add(x);
      k.kex = {x};
      k.wantKex = x;
    }
    const std::pair<const char*, const char*> hostKeys[] = {{"ed25519", "ssh-ed25519"},
                                                            {"ecdsa256", "ecdsa-sha2-nistp256"},
                                                            {"ecdsa384", "ecdsa-sha2-nistp384"},
                                                            {"ecdsa521", "ecdsa-sha2-nistp521"},
                                                            {"rsa", "rsa-sha2-512"},
                                                            {"rsa", "rsa-sha2-256"}};
    for (const auto& [serverKey, alg] : hostKeys) {
      if (db && std::string_view(alg) == "rsa-sha2-512") continue;
      Case& k = add(alg);
      k.serverKeys = {serverKey};
      k.hostKey = {alg};
      k.wantHostKey = alg;
    }
    {
      Case& k = add("default_order");
      k.wantCipher = db ? "chacha20-poly1305@openssh.com" : defaultAlgorithms().ciphers.front();
    }
    {
      Case& k = add("without_strict_kex");
      k.offerStrictKex = false;
      k.wantCipher = db ? "aes128-ctr" : "aes128-gcm@openssh.com";
      if (db) k.wantMac = "hmac-sha2-256";
    }
    if (db) continue;
    const std::vector<std::string> chachaFirst = {"chacha20-poly1305@openssh.com",
                                                  "aes128-gcm@openssh.com"};
    for (bool strict : {true, false}) {
      const std::string suffix = strict ? "" : "_without_strict_kex";
      Case& k = add("chacha_first" + suffix);
      k.offerStrictKex = strict;
      k.ciphers = chachaFirst;
      k.wantCipher = strict ? chachaFirst[0] : chachaFirst[1];
      Case& m = add("default_macs" + suffix);
      m.offerStrictKex = strict;
      m.ciphers = {"aes128-ctr"};
      m.wantCipher = "aes128-ctr";
      m.wantMac = strict ? "hmac-sha2-256-etm@openssh.com" : "hmac-sha2-256";
    }
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Algorithm : public ::testing::TestWithParam<Case> {};

TEST_P(Algorithm, IsAgreedAndCarriesTraffic) {
  const Case& c = GetParam();
  std::unique_ptr<test::TestServer> srv;
  if (c.dropbear) {
    test::DropbearOptions o;
    o.hostKeyTypes = c.serverKeys;
    auto s = test::Dropbear::start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    srv = std::move(*s);
  } else {
    test::SshdOptions o;
    o.hostKeyTypes = c.serverKeys;
    auto s = test::Sshd::start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    srv = std::move(*s);
  }
  ClientConfig cfg = configFor(*srv);
  cfg.kexAlgorithms = c.kex;
  cfg.hostKeyAlgorithms = c.hostKey;
  cfg.ciphers = c.ciphers;
  cfg.macs = c.macs;
  cfg.offerStrictKex = c.offerStrictKex;
  TestLoop loop;
  auto t = loop.run(dialServer(*srv, cfg));
  ASSERT_TRUE(t.ok()) << t.error().text() << "\nserver log:\n" << srv->log();
  EXPECT_TRUE(loop.idle()) << "the handshake left something waiting on the loop";

  const Algorithms a = (*t)->algorithms();
  if (!c.wantKex.empty()) {
    EXPECT_EQ(a.kex, c.wantKex);
  }
  if (!c.wantHostKey.empty()) {
    EXPECT_EQ(a.hostKey, c.wantHostKey);
  }
  if (!c.wantCipher.empty()) {
    EXPECT_EQ(a.cipherClientToServer, c.wantCipher);
    EXPECT_EQ(a.cipherServerToClient, c.wantCipher);
  }
  if (!c.wantMac.empty()) {
    EXPECT_EQ(a.macClientToServer, c.wantMac);
    EXPECT_EQ(a.macServerToClient, c.wantMac);
  }
  EXPECT_EQ(a.strictKex, c.offerStrictKex);
  EXPECT_EQ((*t)->serverVersion().rfind(c.dropbear ? "SSH-2.0-dropbear" : "SSH-2.0-OpenSSH", 0), 0u)
      << (*t)->serverVersion();
  EXPECT_EQ((*t)->remoteAddr().address, srv->address());

  // Several round trips: sequence numbers and cipher state carry on.
  for (int i = 0; i < 3; ++i) {
    auto r = loop.run(roundTrip(**t));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, 82);  // REQUEST_FAILURE: neither server knows the request
  }
  EXPECT_TRUE(loop.idle()) << "a round trip left something waiting on the loop";
}

INSTANTIATE_TEST_SUITE_P(Interop, Algorithm, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace drel::ssh
