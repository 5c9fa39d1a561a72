// Key-exchange negotiation and the key-agreement methods.

#include "sdk/ssh/kex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "sdk/ssh/ossl.h"

namespace drel::ssh {
namespace {

// Each row starts from the same server message, which edit changes in place. A set check means
// negotiation must succeed, and check then looks at the result. A null check means it must fail
// with a message containing error, so such a row needs a text there: an empty one would match
// every message.
struct NegCase {
  const char* name;
  std::function<void(KexInitMsg& server)> edit;
  std::function<void(const Negotiated&)> check;  // when it must succeed
  std::string error;                             // else the error must contain this
};

// The orders differ from the client's on purpose: the server puts ecdh-sha2-nistp256 and
// rsa-sha2-256 first, while curve25519-sha256 and ssh-ed25519 must win. That shows whose order
// decides.
KexInitMsg serverDefaults() {
  KexInitMsg s;
  s.kex = {"ecdh-sha2-nistp256", "curve25519-sha256", std::string(kStrictKexServer)};
  s.hostKey = {"rsa-sha2-256", "ssh-ed25519"};
  s.cipherCS = s.cipherSC = {"aes256-ctr", "aes128-gcm@openssh.com"};
  s.macCS = s.macSC = {"hmac-sha2-512", "hmac-sha2-256-etm@openssh.com"};
  // "none" comes second here and negotiation still has to succeed, so it need not be the server's
  // first choice.
  s.compCS = s.compSC = {"zlib@openssh.com", "none"};
  return s;
}

const NegCase kNegCases[] = {
    {"ClientOrderWins", [](KexInitMsg&) {},
     [](const Negotiated& n) {
       EXPECT_EQ(n.kex, "curve25519-sha256");
       EXPECT_EQ(n.hostKey, "ssh-ed25519");
       EXPECT_TRUE(n.strict);
       EXPECT_FALSE(n.ignoreGuess);
     },
     ""},
    {"PseudoNamesAreNeverChosen",
     [](KexInitMsg& s) {
       // The client's own marker stands in both lists here, yet it must neither be picked as a
       // method nor turn strict mode on.
       s.kex = {std::string(kStrictKexClient), "ext-info-c", "ecdh-sha2-nistp384"};
     },
     [](const Negotiated& n) {
       EXPECT_EQ(n.kex, "ecdh-sha2-nistp384");
       EXPECT_FALSE(n.strict);
     },
     ""},
    {"StrictNeedsTheServerMarker", [](KexInitMsg& s) { s.kex = {"curve25519-sha256"}; },
     [](const Negotiated& n) { EXPECT_FALSE(n.strict); }, ""},
    {"AeadCipherTakesNoMac",
     [](KexInitMsg& s) {
       s.cipherCS = s.cipherSC = {"aes128-gcm@openssh.com"};
       // The client has no hmac-md5, as the CTR case below shows. Success here proves that the MAC
       // lists are not matched for a cipher that authenticates its own packets.
       s.macCS = s.macSC = {"hmac-md5"};
     },
     [](const Negotiated& n) {
       EXPECT_TRUE(n.macCS.empty());
       EXPECT_TRUE(n.macSC.empty());
     },
     ""},
    {"CtrCipherNeedsACommonMac",
     [](KexInitMsg& s) {
       s.cipherCS = s.cipherSC = {"aes128-ctr"};
       // Both directions lack a common MAC; the error names client-to-server.
       s.macCS = s.macSC = {"hmac-md5"};
     },
     nullptr, "ssh: no common client-to-server MAC algorithm; the server offers \"hmac-md5\""},
    {"DirectionsAreIndependent",
     [](KexInitMsg& s) {
       s.cipherCS = {"aes128-ctr"};
       s.cipherSC = {"chacha20-poly1305@openssh.com"};
       s.macCS = {"hmac-sha2-512"};
       // An empty list is fine in this direction because chacha20-poly1305 brings its own
       // authentication, while the CTR direction still needs its MAC.
       s.macSC = {};
     },
     [](const Negotiated& n) {
       EXPECT_EQ(n.cipherCS, "aes128-ctr");
       EXPECT_EQ(n.macCS, "hmac-sha2-512");
       EXPECT_EQ(n.cipherSC, "chacha20-poly1305@openssh.com");
       EXPECT_TRUE(n.macSC.empty());
     },
     ""},
    {"CompressionMustAllowNone", [](KexInitMsg& s) { s.compSC = {"zlib"}; }, nullptr,
     "ssh: the server insists on compression \"zlib\""},
    {"NoCommonHostKey",
     [](KexInitMsg& s) {
       s.hostKey = {"ssh-dss", "ssh-rsa"};
     },
     nullptr, "ssh: no common host key algorithm; the server offers \"ssh-dss,ssh-rsa\""},
    {"NoCommonKex", [](KexInitMsg& s) { s.kex = {"diffie-hellman-group1-sha1"}; }, nullptr,
     "ssh: no common key exchange algorithm"},
    {"RightGuessIsKept",
     [](KexInitMsg& s) {
       s.firstKexFollows = true;
       s.kex = {"curve25519-sha256"};
       // A guess holds only if the first key exchange and the first host-key algorithm are the
       // same on both sides, so both lists are cut down to the client's favourites.
       s.hostKey = {"ssh-ed25519"};
     },
     [](const Negotiated& n) { EXPECT_FALSE(n.ignoreGuess); }, ""},
    {"WrongKexGuessIsDropped", [](KexInitMsg& s) { s.firstKexFollows = true; },
     [](const Negotiated& n) { EXPECT_TRUE(n.ignoreGuess); }, ""},
    {"WrongHostKeyGuessIsDropped",
     [](KexInitMsg& s) {
       s.firstKexFollows = true;
       // The key exchange is now guessed right, but the host-key list still starts with
       // rsa-sha2-256 and the client prefers ssh-ed25519. One mismatch is enough to drop the
       // guess.
       s.kex = {"curve25519-sha256"};
     },
     [](const Negotiated& n) { EXPECT_TRUE(n.ignoreGuess); }, ""},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const NegCase& c, std::ostream* os) {
  *os << c.name;
}

class Negotiation : public ::testing::TestWithParam<NegCase> {};

TEST_P(Negotiation, PicksOrRefuses) {
  // With true the client announces strict key exchange, so the strict flag in the result depends
  // on the server's list alone.
  const KexInitMsg client = clientKexInit(defaultAlgorithms(), true);
  KexInitMsg server = serverDefaults();
  GetParam().edit(server);
  // The server's message goes through its wire form first.
  auto decoded = decodeKexInit(encodeKexInit(server));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  auto n = negotiate(client, *decoded);
  if (GetParam().check) {
    ASSERT_TRUE(n.ok()) << n.error().text();
    GetParam().check(*n);
  } else {
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().text().find(GetParam().error), std::string::npos) << n.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(Kex, Negotiation, ::testing::ValuesIn(kNegCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Kex, OnlyTheFirstKexInitAnnouncesStrictKex) {
  const auto lists = defaultAlgorithms();
  const auto first = clientKexInit(lists, true).kex;
  const auto later = clientKexInit(lists, false).kex;
  // The marker goes last, so a real method keeps the first place, the one a guess is judged by.
  EXPECT_EQ(first.back(), kStrictKexClient);
  EXPECT_EQ(std::count(later.begin(), later.end(), std::string(kStrictKexClient)), 0);
}

TEST(Kex, EveryTruncatedKexInitIsRefused) {
  const Bytes whole = encodeKexInit(clientKexInit(defaultAlgorithms(), true));
  // Without this check, a decoder that refuses everything would pass the loop below.
  ASSERT_TRUE(decodeKexInit(whole).ok());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decodeKexInit(ByteView(whole.data(), n)).ok()) << n;
  }
  Bytes wrongType = whole;
  wrongType[0] = kMsgNewKeys;
  EXPECT_FALSE(decodeKexInit(wrongType).ok());
}

// Our public value, from our own init message.
Bytes publicOf(const KexMethod& m) {
  const Bytes init = m.initMessage();
  WireReader r(init);
  std::uint8_t type = 0;
  r.byte(type);
  // Finite-field Diffie-Hellman passes here too, since its init message shares number 30 with the
  // ECDH one.
  EXPECT_EQ(type, kMsgKexEcdhInit);
  ByteView v;
  EXPECT_TRUE(m.readServerPublic(r, v));
  EXPECT_TRUE(r.done());
  // The bytes are copied because v is only a view and init goes away on return.
  return Bytes(v.begin(), v.end());
}

class Method : public ::testing::TestWithParam<std::string> {};

// Two of our clients agree with each other: each side's secret from the
// other's public value is the same.
TEST_P(Method, BothSidesAgreeOnTheSecret) {
  auto a = KexMethod::create(GetParam());
  auto b = KexMethod::create(GetParam());
  ASSERT_TRUE(a.ok() && b.ok());
  const Bytes pa = publicOf(**a);
  const Bytes pb = publicOf(**b);
  // Equal public values would mean both sides hold the same key pair, and the agreement below
  // would prove nothing.
  EXPECT_NE(pa, pb);
  auto ka = (*a)->sharedSecret(pb);
  auto kb = (*b)->sharedSecret(pa);
  ASSERT_TRUE(ka.ok()) << ka.error().text();
  ASSERT_TRUE(kb.ok()) << kb.error().text();
  // Two empty secrets would also compare equal.
  EXPECT_FALSE(ka->empty());
  EXPECT_EQ(*ka, *kb);
}

TEST_P(Method, RefusesBadPublicValues) {
  auto m = KexMethod::create(GetParam());
  ASSERT_TRUE(m.ok());
  const Bytes good = publicOf(**m);
  // The outer braces hold one element, an empty value, so every method is tried with that first.
  std::vector<Bytes> bad = {{}};
  if (GetParam().starts_with("curve25519")) {
    bad.push_back(Bytes(good.begin(), good.end() - 1));
    bad.push_back(Bytes(32, 0));  // a low-order point: the secret is zero
  } else if (GetParam().starts_with("ecdh")) {
    bad.push_back(Bytes(good.begin(), good.end() - 1));
    Bytes off = good;
    off.back() ^= 1;  // no longer on the curve
    bad.push_back(off);
    // The length is right, but the first byte is 0 and not the 4 that marks an uncompressed point.
    bad.push_back(Bytes(good.size(), 0));
  } else {
    // Every power of 1 is 1, so the secret would be known to anyone.
    bad.push_back({1});
    BnPtr p(BN_get_rfc3526_prime_2048(nullptr));
    // p - 1 has order 2, so the secret could only be 1 or p - 1.
    BN_sub_word(p.get(), 1);
    Bytes pm1(static_cast<std::size_t>(BN_num_bytes(p.get())));
    BN_bn2bin(p.get(), pm1.data());
    bad.push_back(pm1);  // p - 1
    // 257 bytes of 0xff exceed the 2048-bit prime, which fits in 256.
    bad.push_back(Bytes(257, 0xff));
  }
  for (const auto& v : bad) {
    EXPECT_FALSE((*m)->sharedSecret(v).ok())
        << "accepted a public value of " << v.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Kex, Method, ::testing::ValuesIn(defaultAlgorithms().kex),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, so
                           // "ecdh-sha2-nistp256" becomes "ecdh_sha2_nistp256".
                           std::string n = p.param;
                           for (auto& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace drel::ssh
