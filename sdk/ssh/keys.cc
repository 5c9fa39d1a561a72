/*
 * Reads public keys from authorized-keys lines and wire blobs, and checks SSH signatures with them
 * through libcrypto. Text is decoded to a blob first, so both forms pass through splitBlob(),
 * which checks the layout for the key's type. A PublicKey keeps just the type name and its own
 * copy of the blob. verify() therefore splits the blob anew, has toPkey() build a libcrypto key,
 * and reshapes the signature where libcrypto expects another form. The split parts are views, so
 * the bytes they came from must outlive them.
 */
#include "sdk/ssh/keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <array>
#include <optional>

#include "sdk/base/text.h"
#include "sdk/ssh/ossl.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh {

namespace {

// RSA moduli we accept, in bits.
constexpr int kRsaMinBits = 1024;
constexpr int kRsaMaxBits = 16384;

struct Curve {
  std::string_view keyType;  // "ecdsa-sha2-nistp256"
  std::string_view id;       // "nistp256"
  const char* group;         // libcrypto's name
  // One format byte plus two coordinates of the field's size: 1 + 2 * 32 = 65 for P-256, and 1 + 2
  // * 66 = 133 for P-521, whose 521 bits round up to 66 bytes.
  std::size_t pointSize;     // uncompressed point: 0x04 || x || y
  const EVP_MD* (*md)();
};

const std::array<Curve, 3> kCurves = {{
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 65, EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 97, EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 133, EVP_sha512},
}};

// The result points into kCurves, so it stays valid for the whole run; nullptr means that the name
// is not one of the ECDSA types.
const Curve* curveOf(std::string_view keyType) {
  for (const auto& c : kCurves) {
    if (c.keyType == keyType) return &c;
  }
  return nullptr;
}

// Used once the type has matched a known name, so the text needs no peerText(), unlike type names
// that may hold anything the peer sent.
Error malformed(std::string_view type) {
  return Error::make(format("ssh: malformed %s public key", {type}));
}

// The key's parts, as views into its blob.
struct KeyParts {
  std::string_view type;
  ByteView ed25519;  // 32 bytes
  const Curve* curve = nullptr;
  ByteView point;       // ECDSA public point
  ByteView rsaE, rsaN;  // RSA magnitudes
};

// Checks the layout only; whether an ECDSA point lies on its curve is settled later, in toPkey().
// For the known types, bytes left over after the last field are an error.
Result<KeyParts> splitBlob(ByteView blob) {
  WireReader r(blob);
  KeyParts k;
  if (!r.string(k.type) || k.type.empty()) return Error::make("ssh: malformed public key");
  if (k.type == "ssh-ed25519") {
    if (!r.string(k.ed25519) || k.ed25519.size() != 32 || !r.done()) return malformed(k.type);
  } else if ((k.curve = curveOf(k.type)) != nullptr) {
    std::string_view id;
    if (!r.string(id) || !r.string(k.point) || !r.done()) return malformed(k.type);
    // The size test comes before point[0], so an empty point is refused without being indexed. The
    // curve is named twice in the blob, and both names must agree.
    if (id != k.curve->id || k.point.size() != k.curve->pointSize || k.point[0] != 0x04) {
      return malformed(k.type);
    }
  } else if (k.type == "ssh-rsa") {
    if (!r.mpint(k.rsaE) || !r.mpint(k.rsaN) || !r.done()) return malformed(k.type);
    // The magnitude has no leading zero byte: its first byte sets the size.
    const std::size_t bits =
        k.rsaN.empty()
            ? 0
            : (k.rsaN.size() - 1) * 8 + static_cast<std::size_t>(32 - __builtin_clz(k.rsaN[0]));
    // A 256-byte modulus that starts with 0x80 counts 255 * 8 + 8 = 2048 bits; starting with 0x01
    // it counts 2041. An empty modulus counts 0 and fails here, before the exponent is compared
    // with it.
    if (bits < kRsaMinBits || bits > kRsaMaxBits) {
      return Error::make(format("ssh: RSA key of %d bits not accepted", {bits}));
    }
    if (k.rsaE.empty() || (k.rsaE.back() & 1) == 0 || k.rsaE.size() > k.rsaN.size()) {
      return malformed(k.type);
    }
  } else {
    // Another key type: kept as an opaque blob, so that it can still be
    // compared, but it never verifies anything.
    for (char c : k.type) {
      // Refuses blanks, control characters, DEL and non-ASCII bytes. Where char is signed, bytes
      // from 0x80 up are negative and fail the first test; where it is unsigned, they fail the
      // second.
      if (c <= ' ' || c >= 0x7f) return Error::make("ssh: malformed public key");
    }
  }
  return k;
}

Result<PkeyPtr> fromParams(const char* name, OSSL_PARAM* params, const char* what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return cryptoError(what);
  }
  // The caller owns the key from here on; the params need to live only until this call returns.
  return PkeyPtr(raw);
}

// Chooses by the fields that splitBlob() filled in. A type it kept as an opaque blob matches no
// branch and ends in the error at the bottom.
Result<PkeyPtr> toPkey(const KeyParts& k) {
  if (!k.ed25519.empty()) {
    PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.ed25519.data(), 32));
    if (!p) return cryptoError("ed25519 key");
    return p;
  }
  if (k.curve) {
    // The array stores pointers, not copies, so the point's bytes must stay in place until
    // fromParams() has built the key. The const_casts only satisfy the constructors' signatures;
    // the import reads the values.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(k.curve->group), 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(k.point.data()), k.point.size()),
        OSSL_PARAM_construct_end()};
    auto p = fromParams("EC", params, "ECDSA key");
    if (!p.ok()) return p;
    // The point must lie on the curve.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, p->get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return cryptoError("ECDSA key");
    return p;
  }
  if (k.type == "ssh-rsa") {
    // The casts to int cannot overflow: splitBlob() limits the modulus to 16384 bits, which is
    // 2048 bytes, and the exponent to no more bytes than the modulus.
    BnPtr n(BN_bin2bn(k.rsaN.data(), static_cast<int>(k.rsaN.size()), nullptr));
    BnPtr e(BN_bin2bn(k.rsaE.data(), static_cast<int>(k.rsaE.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                   OSSL_PARAM_BLD_free);
    if (!n || !e || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      return cryptoError("RSA key");
    }
    // The builder refers to n and e until this conversion copies them, so both must still be alive
    // here.
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                              OSSL_PARAM_free);
    if (!params) return cryptoError("RSA key");
    return fromParams("RSA", params.get(), "RSA key");
  }
  return Error::make(format("ssh: unsupported key type %s", {peerText(k.type)}));
}

// Which key type signs with an algorithm, and with which hash.
struct SigAlg {
  std::string_view keyType;
  const EVP_MD* (*md)();  // nullptr for Ed25519, which hashes itself
};

// "ssh-rsa" names a key type here but not a signature algorithm: RSA signatures are accepted only
// under the two SHA-2 names. For ECDSA one name serves as both.
std::optional<SigAlg> sigAlgOf(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return SigAlg{"ssh-ed25519", nullptr};
  if (algorithm == "rsa-sha2-256") return SigAlg{"ssh-rsa", EVP_sha256};
  if (algorithm == "rsa-sha2-512") return SigAlg{"ssh-rsa", EVP_sha512};
  if (const Curve* c = curveOf(algorithm)) return SigAlg{c->keyType, c->md};
  return std::nullopt;
}

// The ECDSA signature (mpint r, mpint s) in the DER form libcrypto checks.
Result<Bytes> ecdsaDer(ByteView sig) {
  WireReader r(sig);
  ByteView rv;
  ByteView sv;
  // 66 bytes hold a 521-bit number, the largest r or s that the supported curves can give.
  if (!r.mpint(rv) || !r.mpint(sv) || !r.done() || rv.size() > 66 || sv.size() > 66) {
    return Error::make("ssh: malformed ECDSA signature");
  }
  EcdsaSigPtr es(ECDSA_SIG_new());
  BIGNUM* bnR = BN_bin2bn(rv.data(), static_cast<int>(rv.size()), nullptr);
  BIGNUM* bnS = BN_bin2bn(sv.data(), static_cast<int>(sv.size()), nullptr);
  if (!es || !bnR || !bnS || ECDSA_SIG_set0(es.get(), bnR, bnS) != 1) {
    // ECDSA_SIG_set0 takes ownership only when it succeeds, so on this path both numbers are still
    // ours. BN_free accepts null, which covers a failed allocation of either.
    BN_free(bnR);
    BN_free(bnS);
    return cryptoError("ECDSA signature");
  }
  const int len = i2d_ECDSA_SIG(es.get(), nullptr);
  if (len <= 0) return cryptoError("ECDSA signature");
  Bytes der(static_cast<std::size_t>(len));
  // The first i2d call only measures. The second writes and moves its pointer past the end, so it
  // gets a copy of the data pointer.
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(es.get(), &p);
  return der;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional.
std::optional<Bytes> base64Decode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // A single character left over carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // "TWE" gives 19, 22 and 4: after two values 12 bits are waiting, so 1238 >> 4 = 77 ('M') goes
    // out and 4 bits stay; the third makes 10, which yields 97 ('a') and leaves 2 that are
    // dropped. Older bits remain in acc, but the cast to a byte cuts them off.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Cuts the first word off s and leaves s at the start of the next one. Callers that still need the
// whole text pass a copy.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s = skipSpace(s.substr(n));
  return t;
}

// "type base64 [comment]"
Result<PublicKey> parseKeyFields(std::string_view s) {
  const std::string_view type = token(s);
  const std::string_view b64 = token(s);
  if (type.empty() || b64.empty()) return Error::make("ssh: no key found");
  auto blob = base64Decode(b64);
  if (!blob || blob->empty()) return Error::make("ssh: no key found: invalid base64 data");
  auto key = PublicKey::parseBlob(*blob);
  if (!key.ok()) return key;
  // The type stands in the text and again inside the blob; a line whose two names differ is
  // refused.
  if (key->type() != type) {
    return Error::make(format("ssh: key type %s does not match its data (%s)",
                              {peerText(type), peerText(key->type())}));
  }
  return key;
}

// The options field ends at the first blank outside double quotes.
std::string_view skipOptions(std::string_view s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    // Inside quotes a backslash protects the next character, so in command="echo \"a b\"" neither
    // the inner quotes nor the blanks end the field. If a quote is never closed, the scan runs to
    // the end and nothing is left to parse as a key.
    if (s[i] == '\\' && quoted && i + 1 < s.size()) {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && isSpace(s[i])) {
      break;
    }
  }
  return skipSpace(s.substr(i));
}

bool looksLikeKeyType(std::string_view t) {
  return t.starts_with("ssh-") || t.starts_with("ecdsa-") || t.starts_with("sk-");
}

}  // namespace

Result<PublicKey> PublicKey::parseAuthorizedKey(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line = skipSpace(line);
  if (line.empty() || line.front() == '#') return Error::make("ssh: no key found");
  auto direct = parseKeyFields(line);
  if (direct.ok()) return direct;
  std::string_view first = line;
  // A line that starts with a key type has no options, so the first error describes it best.
  // Otherwise the first word is taken as options and the rest is tried as a key.
  if (looksLikeKeyType(token(first))) return direct;
  const std::string_view rest = skipOptions(line);
  auto afterOptions = parseKeyFields(rest);
  std::string_view type = rest;
  if (!afterOptions.ok() && !looksLikeKeyType(token(type))) return Error::make("ssh: no key found");
  return afterOptions;
}

// An unknown but well-formed type succeeds here, and fails only when verify() is asked to use it.
Result<PublicKey> PublicKey::parseBlob(std::span<const std::uint8_t> blob) {
  auto parts = splitBlob(blob);
  if (!parts.ok()) return parts.error();
  PublicKey k;
  k.type_ = std::string(parts->type);
  k.blob_.assign(blob.begin(), blob.end());
  return k;
}

Error PublicKey::verify(std::string_view algorithm, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) const {
  const auto alg = sigAlgOf(algorithm);
  if (!alg) return Error::make(format("ssh: unsupported signature algorithm %q", {algorithm}));
  // Ties the agreed algorithm to this key before any of the signature is read.
  if (alg->keyType != type_) {
    return Error::make(
        format("ssh: a %s key cannot make %s signatures", {peerText(type_), algorithm}));
  }
  WireReader r(signature);
  std::string_view sigAlg;
  ByteView sig;
  if (!r.string(sigAlg) || !r.string(sig) || !r.done())
    return Error::make("ssh: malformed signature");
  // The signature names its own algorithm, which must be the agreed one: with rsa-sha2-512
  // negotiated, a signature marked rsa-sha2-256 fails even though the same RSA key could make
  // both.
  if (sigAlg != algorithm) {
    return Error::make(
        format("ssh: signature of type %s where %q was agreed", {peerText(sigAlg), algorithm}));
  }
  auto parts = splitBlob(blob_);
  if (!parts.ok()) return parts.error();
  auto pkey = toPkey(*parts);
  if (!pkey.ok()) return pkey.error();

  // Backs sig whenever the signature is rewritten, so it must live until EVP_DigestVerify has run.
  Bytes owned;
  if (type_ == "ssh-ed25519") {
    if (sig.size() != 64) return Error::make("ssh: malformed ed25519 signature");
  } else if (parts->curve) {
    auto der = ecdsaDer(sig);
    if (!der.ok()) return der.error();
    owned = std::move(*der);
    sig = owned;
  } else {
    // Some signers drop leading zero bytes; libcrypto wants the full size.
    const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey->get()));
    if (sig.empty() || sig.size() > size) return Error::make("ssh: malformed RSA signature");
    // With a 2048-bit key the size is 256, so a 255-byte signature gets one zero byte in front.
    if (sig.size() < size) {
      owned.assign(size - sig.size(), 0);
      owned.insert(owned.end(), sig.begin(), sig.end());
      sig = owned;
    }
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 must be given no digest. For RSA, libcrypto's default padding is PKCS #1 v1.5, the one
  // the rsa-sha2 algorithms use, so none is set.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, alg->md ? alg->md() : nullptr, nullptr,
                                   pkey->get()) != 1) {
    return cryptoError("signature check");
  }
  const int ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  // A failed check can leave entries in the thread's error queue; clearing them keeps them from
  // being taken for the cause of a later failure. A mismatch (0) and an internal error (negative)
  // both count as not verified.
  ERR_clear_error();
  if (ok != 1) return Error::make(format("ssh: %s signature does not verify", {algorithm}));
  return {};
}

}  // namespace drel::ssh
