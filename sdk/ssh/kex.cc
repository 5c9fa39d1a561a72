/*
 * Does the message coding and the cryptography of an SSH key exchange, without any I/O. The two
 * KEXINIT messages go through negotiate(), and the name it picks goes to KexMethod::create(),
 * which makes a fresh key pair. The server's public value then gives the shared secret,
 * exchangeHash() ties that secret to everything both sides said, and deriveKeys() turns secret and
 * hash into keys for each direction. The method object holds the private key between these calls,
 * so one object must serve a whole exchange.
 */
#include "sdk/ssh/kex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "sdk/base/text.h"
#include "sdk/ssh/ossl.h"

namespace drel::ssh {

namespace {

// These names sit in the algorithm lists but only announce extensions, so pick() must not choose
// one even when both sides list it.
bool isPseudo(std::string_view name) {
  return name.starts_with("kex-strict-") || name.starts_with("ext-info-");
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The first of the client's algorithms that the server also offers.
Result<std::string> pick(const std::vector<std::string>& client,
                         const std::vector<std::string>& server, const char* what) {
  for (const auto& c : client) {
    // The client's order decides: client "a,b" against server "b,a" gives a.
    if (!isPseudo(c) && contains(server, c)) return c;
  }
  return Error::make(
      format("ssh: no common %s algorithm; the server offers %s", {what, peerText(join(server))}));
}

Result<Bytes> derive(EVP_PKEY* ours, EVP_PKEY* peer, const char* what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  std::size_t len = 0;
  // The derivation with a null buffer only asks for the largest size; the second one writes the
  // secret and sets len to the bytes written, to which the buffer is cut.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return cryptoError(what);
  }
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return cryptoError(what);
  out.resize(len);
  return out;
}

Result<PkeyPtr> generate(const char* type, const char* group, const char* what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return cryptoError(what);
  // X25519 passes no group, since the type alone fixes the curve; EC and DH keys need one before
  // key generation.
  if (group) {
    // Length 0 makes OpenSSL measure the string itself. The const_cast is there because OSSL_PARAM
    // has only a non-const pointer; setting parameters reads through it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return cryptoError(what);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return cryptoError(what);
  return PkeyPtr(raw);
}

// A public key from parameters, checked (point on the curve, value in
// range) before it is used.
Result<PkeyPtr> peerKey(const char* type, OSSL_PARAM* params, const char* what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return cryptoError(what);
  }
  PkeyPtr key(raw);
  // The check needs a context of its own, bound to the finished key. `key` already owns that key,
  // so a failed check frees it.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return cryptoError(what);
  return key;
}

// A method with a fresh key pair of ours, whose public value and the
// server's travel as SSH strings (X25519, ECDH) or as mpints (DH).
class KeyPairKex : public KexMethod {
 public:
  Bytes initMessage() const override {
    Bytes out;
    WireWriter w(out);
    // The classic DH init message has the same number as the ECDH one, so one constant serves all
    // methods here.
    w.byte(kMsgKexEcdhInit);
    put(w, pub_);
    return out;
  }
  bool readServerPublic(WireReader& r, ByteView& v) const override {
    return asMpint_ ? r.mpint(v) : r.string(v);
  }
  // Client value first, then the server's, in the encoding they have on the wire. The server
  // hashes the same sequence, so another order or encoding would give a different exchange hash.
  void hashPublics(WireWriter& w, ByteView server) const override {
    put(w, pub_);
    put(w, server);
  }

 protected:
  explicit KeyPairKex(bool asMpint) : asMpint_(asMpint) {}
  // Makes key_; the method then sets pub_ from it.
  Error newKey(const char* type, const char* group, const char* what) {
    auto k = generate(type, group, what);
    if (!k.ok()) return k.error();
    key_ = std::move(*k);
    return {};
  }

  // key_ keeps the private half until sharedSecret(). pub_ is filled once by init(), because the
  // init message and the hash must carry the same bytes.
  PkeyPtr key_;
  Bytes pub_;

 private:
  void put(WireWriter& w, ByteView v) const {
    // The encodings differ when the top bit is set: the bytes 80 01 are written with length 2 as a
    // string, but with length 3 as an mpint, 00 80 01, so that the number stays positive.
    if (asMpint_) {
      w.mpint(v);
    } else {
      w.string(v);
    }
  }

  const bool asMpint_;
};

class Curve25519 final : public KeyPairKex {
 public:
  Curve25519() : KeyPairKex(false) {}
  Error init() {
    if (Error e = newKey("X25519", nullptr, "X25519 key")) return e;
    pub_.resize(32);
    // len goes in as the room available and comes back as the bytes written, hence the second
    // comparison.
    std::size_t len = pub_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len) != 1 || len != pub_.size()) {
      return cryptoError("X25519 key");
    }
    return {};
  }
  const EVP_MD* hash() const override { return EVP_sha256(); }
  Result<Bytes> sharedSecret(ByteView server) override {
    if (server.size() != 32) return Error::make("ssh: bad X25519 public key from the server");
    PkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server.data(), server.size()));
    if (!peer) return cryptoError("X25519 key");
    auto k = derive(key_.get(), peer.get(), "X25519");
    if (!k.ok()) return k;
    // A low-order point from the server gives zero: refuse it.
    if (std::all_of(k->begin(), k->end(), [](std::uint8_t b) { return b == 0; })) {
      return Error::make("ssh: X25519 shared secret is zero");
    }
    return k;
  }
};

class Ecdh final : public KeyPairKex {
 public:
  Ecdh(const char* group, const EVP_MD* md) : KeyPairKex(false), group_(group), md_(md) {}
  Error init() {
    if (Error e = newKey("EC", group_, "ECDH key")) return e;
    std::size_t len = 0;
    // Asks for the length only; the call below fills the buffer.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) != 1) {
      return cryptoError("ECDH key");
    }
    pub_.resize(len);
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(),
                                        len, &len) != 1) {
      return cryptoError("ECDH key");
    }
    pub_.resize(len);
    return {};
  }
  const EVP_MD* hash() const override { return md_; }
  Result<Bytes> sharedSecret(ByteView server) override {
    // The server's point must have the form of ours: the byte 04 and two full coordinates, for
    // P-256 1 + 32 + 32 = 65 bytes. A compressed point (33 bytes, starting with 02 or 03) is
    // refused here, before OpenSSL parses it.
    if (server.size() != pub_.size() || server.empty() || server[0] != 0x04) {
      return Error::make("ssh: bad ECDH public key from the server");
    }
    // The parameters point into group_ and `server` without copying, so both must stay alive until
    // peerKey() returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(server.data()), server.size()),
        OSSL_PARAM_construct_end()};
    auto peer = peerKey("EC", params, "ECDH public key from the server");
    if (!peer.ok()) return peer.error();
    return derive(key_.get(), peer->get(), "ECDH");
  }

 private:
  // Not owned: the string must outlive the object. create() passes literals.
  const char* group_;
  const EVP_MD* md_;
};

// diffie-hellman-group14-sha256: the 2048-bit MODP group of RFC 3526.
class DhGroup14 final : public KeyPairKex {
 public:
  DhGroup14() : KeyPairKex(true) {}
  Error init() {
    if (Error e = newKey("DH", "modp_2048", "DH key")) return e;
    // Starts as null so that OpenSSL allocates the number; `owned` then frees it.
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &e) != 1)
      return cryptoError("DH key");
    BnPtr owned(e);
    // BN_num_bytes leaves out leading zero bytes, so pub_ can be shorter than the group's 256
    // bytes. That is harmless for an mpint, which carries a number and not a fixed width.
    pub_.resize(static_cast<std::size_t>(BN_num_bytes(e)));
    BN_bn2bin(e, pub_.data());
    return {};
  }
  const EVP_MD* hash() const override { return EVP_sha256(); }
  Result<Bytes> sharedSecret(ByteView server) override {
    // 2048 bits are 256 bytes, so anything longer cannot be a member of the group. The bound also
    // keeps the cast to int below in range.
    if (server.empty() || server.size() > 256)
      return Error::make("ssh: bad DH public value from the server");
    BnPtr f(BN_bin2bn(server.data(), static_cast<int>(server.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                   OSSL_PARAM_BLD_free);
    // The builder keeps a pointer to f and reads the number only in OSSL_PARAM_BLD_to_param, so f
    // has to live until then.
    if (!f || !bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "modp_2048", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get()) != 1) {
      return cryptoError("DH public value");
    }
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                              OSSL_PARAM_free);
    if (!params) return cryptoError("DH public value");
    // The check refuses 0, 1, p-1 and values outside the group.
    auto peer = peerKey("DH", params.get(), "DH public value from the server");
    if (!peer.ok()) return peer.error();
    return derive(key_.get(), peer->get(), "DH");
  }
};

// Runs the fallible half of construction, which a constructor could not report as an Error.
// Callers get the method only once its key pair and public value exist.
template <class M>
Result<std::unique_ptr<KexMethod>> made(std::unique_ptr<M> m) {
  if (Error e = m->init()) return e;
  return std::unique_ptr<KexMethod>(std::move(m));
}

}  // namespace

KexInitMsg clientKexInit(const AlgorithmLists& lists, bool strict) {
  KexInitMsg m;
  RAND_bytes(m.cookie.data(), static_cast<int>(m.cookie.size()));
  m.kex = lists.kex;
  // Added last, so that the first entry of the list stays a real algorithm.
  if (strict) m.kex.emplace_back(kStrictKexClient);
  m.hostKey = lists.hostKey;
  // One list serves both directions, yet negotiate() picks for each separately, so the two ciphers
  // can differ when the server's lists do.
  m.cipherCS = m.cipherSC = lists.ciphers;
  m.macCS = m.macSC = lists.macs;
  m.compCS = m.compSC = {"none"};
  return m;
}

// The order of the lists is the wire order, and decodeKexInit() reads them in the same one. The
// result also goes into the exchange hash, so keep the bytes that were sent: a message built anew
// has another cookie and would hash differently.
Bytes encodeKexInit(const KexInitMsg& m) {
  Bytes out;
  WireWriter w(out);
  w.byte(kMsgKexInit);
  w.raw(m.cookie);
  for (const auto* l : {&m.kex, &m.hostKey, &m.cipherCS, &m.cipherSC, &m.macCS, &m.macSC, &m.compCS,
                        &m.compSC, &m.langCS, &m.langSC}) {
    w.nameList(*l);
  }
  w.boolean(m.firstKexFollows);
  w.uint32(0);
  return out;
}

Result<KexInitMsg> decodeKexInit(ByteView payload) {
  WireReader r(payload);
  KexInitMsg m;
  std::uint8_t type = 0;
  ByteView cookie;
  std::uint32_t reserved = 0;
  // Once a read fails, `ok` short-circuits all later ones, so the checks need only one error exit.
  bool ok = r.byte(type) && type == kMsgKexInit && r.bytes(16, cookie);
  for (auto* l : {&m.kex, &m.hostKey, &m.cipherCS, &m.cipherSC, &m.macCS, &m.macSC, &m.compCS,
                  &m.compSC, &m.langCS, &m.langSC}) {
    ok = ok && r.nameList(*l);
  }
  ok = ok && r.boolean(m.firstKexFollows) && r.uint32(reserved);
  if (!ok) return Error::make("ssh: malformed KEXINIT message");
  // `cookie` is a view into the payload; it is copied only now, when the read of 16 bytes is known
  // to have worked.
  std::memcpy(m.cookie.data(), cookie.data(), 16);
  return m;
}

Result<Negotiated> negotiate(const KexInitMsg& c, const KexInitMsg& s) {
  Negotiated n;
  auto kex = pick(c.kex, s.kex, "key exchange");
  if (!kex.ok()) return kex.error();
  auto hk = pick(c.hostKey, s.hostKey, "host key");
  if (!hk.ok()) return hk.error();
  auto cs = pick(c.cipherCS, s.cipherCS, "client-to-server cipher");
  if (!cs.ok()) return cs.error();
  auto sc = pick(c.cipherSC, s.cipherSC, "server-to-client cipher");
  if (!sc.ok()) return sc.error();
  n.kex = *kex;
  n.hostKey = *hk;
  n.cipherCS = *cs;
  n.cipherSC = *sc;
  // An AEAD cipher authenticates its own packets, so its direction needs no common MAC and leaves
  // the name empty. With AEAD one way only, just the other direction picks a MAC.
  if (!isAeadCipher(n.cipherCS)) {
    auto m = pick(c.macCS, s.macCS, "client-to-server MAC");
    if (!m.ok()) return m.error();
    n.macCS = *m;
  }
  if (!isAeadCipher(n.cipherSC)) {
    auto m = pick(c.macSC, s.macSC, "server-to-client MAC");
    if (!m.ok()) return m.error();
    n.macSC = *m;
  }
  // Our KEXINIT offers only "none", so each direction of the server's lists must contain it.
  for (const auto* comp : {&s.compCS, &s.compSC}) {
    if (!contains(*comp, "none")) {
      return Error::make(
          format("ssh: the server insists on compression %s", {peerText(join(*comp))}));
    }
  }
  // Each side has its own marker, and strict mode holds only when both were announced.
  n.strict = contains(c.kex, kStrictKexClient) && contains(s.kex, kStrictKexServer);
  // The server may send its first key exchange packet on a guess, which is right only if its first
  // choices are the ones picked. If it lists ecdh-sha2-nistp256 first and curve25519-sha256 was
  // picked, that packet must be dropped.
  n.ignoreGuess = s.firstKexFollows && (s.kex.empty() || s.kex[0] != n.kex || s.hostKey.empty() ||
                                        s.hostKey[0] != n.hostKey);
  return n;
}

// Each call generates a new key pair, so a re-key needs a new object. The curve25519 names are two
// spellings of one method, and prime256v1 is OpenSSL's name for nistp256.
Result<std::unique_ptr<KexMethod>> KexMethod::create(std::string_view name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") {
    return made(std::make_unique<Curve25519>());
  }
  if (name == "ecdh-sha2-nistp256") return made(std::make_unique<Ecdh>("prime256v1", EVP_sha256()));
  if (name == "ecdh-sha2-nistp384") return made(std::make_unique<Ecdh>("secp384r1", EVP_sha384()));
  if (name == "ecdh-sha2-nistp521") return made(std::make_unique<Ecdh>("secp521r1", EVP_sha512()));
  if (name == "diffie-hellman-group14-sha256") return made(std::make_unique<DhGroup14>());
  return Error::make(format("ssh: unsupported key exchange %q", {name}));
}

Result<Bytes> exchangeHash(const KexMethod& method, const ExchangeHashInput& in) {
  Bytes buf;
  WireWriter w(buf);
  // The protocol fixes this order, and the server signs the resulting hash with its host key. A
  // field that differs by one byte makes that signature fail.
  w.string(in.clientVersion);
  w.string(in.serverVersion);
  w.string(in.clientKexInit);
  w.string(in.serverKexInit);
  w.string(in.hostKeyBlob);
  method.hashPublics(w, in.serverPublic);
  w.mpint(in.sharedSecret);
  Bytes h(static_cast<std::size_t>(EVP_MD_get_size(method.hash())));
  unsigned int len = 0;
  const bool ok = EVP_Digest(buf.data(), buf.size(), h.data(), &len, method.hash(), nullptr) == 1;
  // The buffer contains the shared secret, so it is wiped before the result is tested and the
  // error path is covered too.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) return cryptoError("exchange hash");
  return h;
}

namespace {

// HASH(K || H || letter || session_id), extended with HASH(K || H || so far).
Result<Bytes> deriveOne(const EVP_MD* md, ByteView kMpint, ByteView hash, char letter,
                        ByteView sessionId, std::size_t need) {
  Bytes out;
  // Nothing is hashed for a part of size zero; its key stays empty.
  if (need == 0) return out;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const std::size_t step = static_cast<std::size_t>(EVP_MD_get_size(md));
  // Room for every step at once: a buffer that grew would leave the key's
  // first bytes behind in the block it moved out of.
  out.reserve((need + step - 1) / step * step);
  std::uint8_t buf[EVP_MAX_MD_SIZE];
  const auto letterByte = static_cast<std::uint8_t>(letter);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), kMpint.data(), kMpint.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), hash.data(), hash.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), &letterByte, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), sessionId.data(), sessionId.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), buf, nullptr) == 1;
  if (ok) out.assign(buf, buf + step);
  // For 48 bytes with SHA-256 the step is 32: the first digest gives 32 bytes and one pass here
  // makes 64, exactly what was reserved. The letter and session id are not hashed again; they act
  // through the first block.
  while (ok && out.size() < need) {
    ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), kMpint.data(), kMpint.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), hash.data(), hash.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), out.data(), out.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), buf, nullptr) == 1;
    if (ok) out.insert(out.end(), buf, buf + step);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return cryptoError("key derivation");
  }
  // resize() only moves the end and would leave the surplus key bytes in memory, 16 of them in the
  // example above, so they are wiped first.
  OPENSSL_cleanse(out.data() + need, out.size() - need);
  out.resize(need);
  return out;
}

}  // namespace

// `sessionId` is the hash of the connection's first exchange and stays the same across re-keys,
// while `hash` belongs to the current one.
Result<SessionKeys> deriveKeys(const EVP_MD* md, ByteView sharedSecret, ByteView hash,
                               ByteView sessionId, const Negotiated& n) {
  // K as an mpint, in a buffer that never moves: length, a zero byte, the
  // magnitude.
  Bytes k;
  // Four length bytes and one possible zero byte: a 32-byte secret needs at most 37.
  k.reserve(sharedSecret.size() + 5);
  WireWriter(k).mpint(sharedSecret);
  const KeySizes cs = keySizes(n.cipherCS, n.macCS);
  const KeySizes sc = keySizes(n.cipherSC, n.macSC);
  SessionKeys keys;
  struct Part {
    char letter;
    std::size_t size;
    Bytes* out;
  };
  // The letters are fixed by the protocol and the server uses the same ones, so swapping two
  // entries would leave the ends with different keys.
  const Part parts[] = {
      {'A', cs.iv, &keys.clientToServer.iv},         {'B', sc.iv, &keys.serverToClient.iv},
      {'C', cs.key, &keys.clientToServer.key},       {'D', sc.key, &keys.serverToClient.key},
      {'E', cs.macKey, &keys.clientToServer.macKey}, {'F', sc.macKey, &keys.serverToClient.macKey},
  };
  Error err;
  for (const auto& p : parts) {
    auto b = deriveOne(md, k, hash, p.letter, sessionId, p.size);
    if (!b.ok()) {
      err = b.error();
      break;
    }
    *p.out = std::move(*b);
  }
  // Reached after success and failure alike, since the loop breaks instead of returning.
  OPENSSL_cleanse(k.data(), k.size());
  if (err) return err;
  return keys;
}

}  // namespace drel::ssh
