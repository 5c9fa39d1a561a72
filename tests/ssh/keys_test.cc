// Public keys: the authorized-keys form, the wire blob, and signature
// checks for every host-key algorithm, with keys and signatures made by
// libcrypto here.

#include "sdk/ssh/keys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sdk/ssh/ossl.h"
#include "sdk/ssh/wire.h"
#include "tests/ssh/base64.h"

namespace drel::ssh {
namespace {

using testing::base64;

// Checks public-key parsing and signature verification against keys that libcrypto generates fresh
// in each run. makeKey builds a key pair and writes its wire blob by hand, so the parser is
// compared with an independent encoding; sign does the same for signature blobs and can put a
// false algorithm name in them. The parameterised suites run one authorized-keys line or one key
// and algorithm pair per case, and the plain tests cover blobs, unknown types and short RSA
// signatures. verify returns an Error, which is true on failure, so EXPECT_FALSE around it means
// the signature was accepted.
Bytes bnBytes(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  // With bn null, libcrypto allocates the number and the caller must free it, hence the owning
  // pointer right after.
  EVP_PKEY_get_bn_param(k, param, &bn);
  BnPtr owned(bn);
  // Sized to the magnitude alone, big-endian, with no sign byte; for an exponent of 65537 this is
  // the three bytes 1, 0, 1.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

struct TestKey {
  std::string type;
  PkeyPtr pkey;
  Bytes blob;
  // The trailing comment field is not part of the key and only makes the line look like a real
  // one.
  std::string line() const { return type + " " + base64(blob) + " test@example"; }
};

// kind: "ed25519", "P-256", "P-384", "P-521", "rsa"
TestKey makeKey(const std::string& kind) {
  TestKey k;
  WireWriter w(k.blob);
  if (kind == "ed25519") {
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::uint8_t pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(k.pkey.get(), pub, &len);
    k.type = "ssh-ed25519";
    w.string(k.type);
    w.string(ByteView(pub, len));
  } else if (kind == "rsa") {
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    k.type = "ssh-rsa";
    w.string(k.type);
    // The ssh-rsa form puts the exponent before the modulus, the reverse of the usual way of
    // naming an RSA key.
    w.mpint(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E));
    w.mpint(bnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N));
  } else {
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str()));
    // Drops the "P-" prefix: "P-384" gives "nistp384", which appears both inside the type name and
    // as a string of its own in the blob.
    const std::string curve = "nistp" + kind.substr(2);
    k.type = "ecdsa-sha2-" + curve;
    // Roomy enough for the largest case: an uncompressed P-521 point is 1 + 2 * 66 = 133 bytes.
    std::uint8_t pub[200];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub,
                                    sizeof pub, &len);
    w.string(k.type);
    w.string(curve);
    w.string(ByteView(pub, len));
  }
  return k;
}

const EVP_MD* mdFor(const std::string& alg) {
  // Ed25519 does its own hashing, and libcrypto wants a null digest for it.
  if (alg == "ssh-ed25519") return nullptr;
  if (alg == "rsa-sha2-512" || alg == "ecdsa-sha2-nistp521") return EVP_sha512();
  if (alg == "ecdsa-sha2-nistp384") return EVP_sha384();
  return EVP_sha256();
}

// The SSH signature blob over data. `named` is the algorithm name written
// into the blob (normally the one signed with).
Bytes sign(const TestKey& k, const std::string& alg, ByteView data, std::string named = {}) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestSignInit(ctx.get(), nullptr, mdFor(alg), nullptr, k.pkey.get());
  std::size_t len = 0;
  // The first call only asks for the maximum length. The second signs and sets len to the real
  // one, which can be smaller because a DER-encoded ECDSA signature varies in size, so raw is
  // trimmed afterwards.
  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size());
  Bytes raw(len);
  EVP_DigestSign(ctx.get(), raw.data(), &len, data.data(), data.size());
  raw.resize(len);
  Bytes inner;
  // libcrypto gives ECDSA signatures as DER, while SSH wants r and s as two mpints, so the DER is
  // taken apart and both numbers are written again. RSA and Ed25519 signatures go in as they are.
  if (k.type.starts_with("ecdsa")) {
    const unsigned char* p = raw.data();
    EcdsaSigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(raw.size())));
    Bytes r(static_cast<std::size_t>(BN_num_bytes(ECDSA_SIG_get0_r(es.get()))));
    Bytes s(static_cast<std::size_t>(BN_num_bytes(ECDSA_SIG_get0_s(es.get()))));
    BN_bn2bin(ECDSA_SIG_get0_r(es.get()), r.data());
    BN_bn2bin(ECDSA_SIG_get0_s(es.get()), s.data());
    WireWriter(inner).mpint(r);
    WireWriter(inner).mpint(s);
  } else {
    inner = raw;
  }
  Bytes blob;
  WireWriter w(blob);
  // Only the label changes here: the digest was already chosen from alg, so a blob with another
  // name still holds a signature made with alg.
  w.string(named.empty() ? alg : named);
  w.string(inner);
  return blob;
}

struct LineCase {
  const char* name;
  std::string line;
  std::string error;  // empty: it parses to the ed25519 key
};

std::vector<LineCase> lineCases() {
  // Static, so that further calls in the same run build their lines from the same key.
  static const TestKey ed = makeKey("ed25519");
  const std::string b64 = base64(ed.blob);
  const std::string line = "ssh-ed25519 " + b64;
  // One byte short: the inner length still announces 32 key bytes but only 31 follow.
  Bytes shortBlob(ed.blob.begin(), ed.blob.end() - 1);
  return {
      {"Plain", line, ""},
      {"WithComment", line + " user@host with spaces", ""},
      {"LeadingBlanks", " \t " + line, ""},
      {"LineEnding", line + "\r\n", ""},
      {"WithOptions", "no-pty,command=\"echo hi there\" " + line + " c", ""},
      {"OptionsWithEscapedQuote", "command=\"a \\\" b\",no-agent-forwarding " + line, ""},
      {"Empty", "", "ssh: no key found"},
      {"Blank", "   ", "ssh: no key found"},
      {"CommentedOut", "# " + line, "ssh: no key found"},
      {"TypeOnly", "ssh-ed25519", "ssh: no key found"},
      {"NotBase64", "ssh-ed25519 ***", "invalid base64"},
      {"BlobOfAnotherType", "ecdsa-sha2-nistp256 " + b64,
       "ssh: key type \"ecdsa-sha2-nistp256\" does not match its data (\"ssh-ed25519\")"},
      {"TruncatedBlob", "ssh-ed25519 " + base64(shortBlob),
       "ssh: malformed ssh-ed25519 public key"},
      {"Prose", "hello world, this is not a key", "ssh: no key found"},
  };
}

// GoogleTest finds this by overload and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class AuthorizedKeyLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(AuthorizedKeyLine, ParsesOrNamesTheProblem) {
  auto k = PublicKey::parseAuthorizedKey(GetParam().line);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(k.ok()) << k.error().text();
    EXPECT_EQ(k->type(), "ssh-ed25519");
    // Parses the key a second time with options and blanks removed, to show that they did not
    // affect the blob. A blob starts with a four-byte length whose first three bytes are zero, and
    // these encode as "AAAA", so the search finds where the base64 begins.
    auto again = PublicKey::parseAuthorizedKey(
        "ssh-ed25519 " + GetParam().line.substr(GetParam().line.find("AAAA")));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(k->blob(), again->blob());
  } else {
    ASSERT_FALSE(k.ok());
    // A substring match, so a case may give just a part of the message.
    EXPECT_NE(k.error().text().find(GetParam().error), std::string::npos) << k.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, AuthorizedKeyLine, ::testing::ValuesIn(lineCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Keys, BlobRoundTripsAndBadBlobsAreRefused) {
  for (const char* kind : {"ed25519", "P-256", "P-384", "P-521", "rsa"}) {
    const TestKey k = makeKey(kind);
    auto parsed = PublicKey::parseBlob(k.blob);
    ASSERT_TRUE(parsed.ok()) << kind << ": " << parsed.error().text();
    EXPECT_EQ(parsed->blob(), k.blob);
    EXPECT_EQ(parsed->type(), k.type);
    // A valid key followed by one extra byte must be refused, not read up to its end.
    Bytes trailing = k.blob;
    trailing.push_back(0);
    EXPECT_FALSE(PublicKey::parseBlob(trailing).ok()) << kind;
  }
  // Writes each argument as one length-prefixed string, in order.
  auto blob = [](auto&&... parts) {
    Bytes b;
    WireWriter w(b);
    (w.string(parts), ...);
    return b;
  };
  // Shaped like an uncompressed P-256 point: the 0x04 marker and two 32-byte coordinates. The
  // compressed form below has marker 0x02 and one coordinate.
  Bytes point(65, 1);
  point[0] = 0x04;
  Bytes compressed(33, 1);
  compressed[0] = 0x02;
  // In order: a curve name that disagrees with the type, a compressed point, an Ed25519 key of 31
  // bytes instead of 32, and an empty type name.
  const Bytes bad[] = {
      blob(std::string("ecdsa-sha2-nistp256"), std::string("nistp384"), ByteView(point)),
      blob(std::string("ecdsa-sha2-nistp256"), std::string("nistp256"), ByteView(compressed)),
      blob(std::string("ssh-ed25519"), ByteView(point.data(), 31)),
      blob(std::string("")),
  };
  for (const auto& b : bad) EXPECT_FALSE(PublicKey::parseBlob(b).ok());

  // RSA: too small a modulus, an even exponent.
  Bytes small;
  WireWriter ws(small);
  ws.string("ssh-rsa");
  ws.mpint(Bytes{1, 0, 1});
  // 64 bytes with the top bit set make exactly 512 bits, the number the message must show.
  ws.mpint(Bytes(64, 0xc5));
  auto r = PublicKey::parseBlob(small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ssh: RSA key of 512 bits not accepted");
  Bytes even;
  WireWriter we(even);
  we.string("ssh-rsa");
  // The bytes 1, 0, 0 are 65536, which is even. The 2048-bit modulus below keeps size from being
  // the reason for refusal.
  we.mpint(Bytes{1, 0, 0});
  we.mpint(Bytes(256, 0xc5));
  EXPECT_FALSE(PublicKey::parseBlob(even).ok());
}

TEST(Keys, UnknownKeyTypesParseButNeverVerify) {
  Bytes b;
  WireWriter w(b);
  w.string("ssh-dss");
  w.string("opaque");
  auto k = PublicKey::parseAuthorizedKey("ssh-dss " + base64(b));
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->type(), "ssh-dss");
  // b serves as both data and signature. Its first string is "ssh-dss", so key type, algorithm and
  // signature name all agree and verification must still fail.
  EXPECT_TRUE(k->verify("ssh-dss", b, b));
}

struct SigCase {
  const char* kind;
  const char* alg;
};

void PrintTo(const SigCase& c, std::ostream* os) {
  *os << c.alg;
}

class Signature : public ::testing::TestWithParam<SigCase> {};

TEST_P(Signature, VerifiesOnlyTheRightThing) {
  const std::string alg = GetParam().alg;
  const TestKey k = makeKey(GetParam().kind);
  auto key = PublicKey::parseBlob(k.blob);
  ASSERT_TRUE(key.ok());
  const Bytes data = {'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e', ' ', 'h', 'a', 's', 'h'};
  const Bytes sig = sign(k, alg, data);

  EXPECT_FALSE(key->verify(alg, data, sig));

  Bytes otherData = data;
  otherData[0] ^= 1;
  EXPECT_TRUE(key->verify(alg, otherData, sig));

  Bytes flipped = sig;
  // The last byte lies in the signature itself, for ECDSA in the low end of s, so names and
  // lengths stay intact.
  flipped.back() ^= 1;
  EXPECT_TRUE(key->verify(alg, data, flipped));

  // The blob names the algorithm; it must be the one agreed on.
  const std::string other = alg == "rsa-sha2-256" ? "rsa-sha2-512" : "rsa-sha2-256";
  EXPECT_TRUE(key->verify(alg, data, sign(k, alg, data, other)));
  // An algorithm of another key type.
  EXPECT_TRUE(key->verify(alg == "ssh-ed25519" ? "ecdsa-sha2-nistp256" : "ssh-ed25519", data, sig));
  // SHA-1 RSA signatures are not accepted.
  EXPECT_TRUE(key->verify("ssh-rsa", data, sign(k, alg, data, "ssh-rsa")));

  // Every seventh prefix, from the empty one and never the whole: an 83-byte Ed25519 blob is tried
  // at 0, 7 and so on up to 77 bytes.
  for (std::size_t n = 0; n < sig.size(); n += 7) {
    EXPECT_TRUE(key->verify(alg, data, ByteView(sig.data(), n))) << "truncated to " << n;
  }
}

const SigCase kSigCases[] = {
    {"ed25519", "ssh-ed25519"},       {"P-256", "ecdsa-sha2-nistp256"},
    {"P-384", "ecdsa-sha2-nistp384"}, {"P-521", "ecdsa-sha2-nistp521"},
    {"rsa", "rsa-sha2-256"},          {"rsa", "rsa-sha2-512"},
};

INSTANTIATE_TEST_SUITE_P(Keys, Signature, ::testing::ValuesIn(kSigCases), [](const auto& p) {
  std::string n = p.param.alg;
  // GoogleTest allows only letters, digits and underscores in these names.
  for (auto& c : n) c = c == '-' ? '_' : c;
  return n;
});

TEST(Keys, ShortRsaSignaturesArePadded) {
  // Some signers drop the leading zero bytes of an RSA signature. Find a
  // message whose signature starts with zero and send it without.
  const TestKey k = makeKey("rsa");
  auto key = PublicKey::parseBlob(k.blob);
  ASSERT_TRUE(key.ok());
  // A leading zero byte turns up at least about once in 256 signatures, so 4000 tries miss it with
  // a chance of roughly one in several million.
  for (int i = 0; i < 4000; ++i) {
    Bytes data(16);
    // This RSA signature scheme is deterministic, so each try needs a new message to get a new
    // signature.
    RAND_bytes(data.data(), 16);
    const Bytes blob = sign(k, "rsa-sha2-256", data);
    WireReader r(blob);
    std::string_view name;
    ByteView raw;
    ASSERT_TRUE(r.string(name) && r.string(raw));
    if (raw[0] != 0) continue;
    Bytes shortSig;
    WireWriter w(shortSig);
    w.string(name);
    // Writes the string anew, so its length prefix says 255 and the blob stays well formed.
    w.string(raw.subspan(1));
    EXPECT_FALSE(key->verify("rsa-sha2-256", data, shortSig));
    return;
  }
  FAIL() << "no signature with a leading zero in 4000 tries";
}

}  // namespace
}  // namespace drel::ssh
