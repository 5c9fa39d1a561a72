/*
 * Protects packets for one direction with AES-CTR plus HMAC, AES-GCM or ChaCha20-Poly1305, or
 * passes them through unprotected. keySizes() says how much key material a pair of names takes,
 * and newCipher() checks the keys against that before it picks a class and keys it. A receiver
 * calls length() on the header and then open() on the same buffer; a sender calls seal() alone.
 * The AES classes carry a running counter from packet to packet, so their calls must follow packet
 * order, while the ChaCha20 class starts afresh from each sequence number.
 */
#include "sdk/ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "sdk/base/text.h"
#include "sdk/ssh/ossl.h"

namespace drel::ssh {

// A plain memset just before the buffers are freed could be optimised away; OPENSSL_cleanse is
// not.
DirectionKeys::~DirectionKeys() {
  OPENSSL_cleanse(iv.data(), iv.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(macKey.data(), macKey.size());
}

namespace {

constexpr std::string_view kChaCha = "chacha20-poly1305@openssh.com";

// Null for a name that is no AES cipher here; keySizes() then leaves the key size at 0 and
// newCipher() refuses the name.
const EVP_CIPHER* aesCipher(std::string_view name) {
  if (name == "aes128-ctr") return EVP_aes_128_ctr();
  if (name == "aes256-ctr") return EVP_aes_256_ctr();
  if (name == "aes128-gcm@openssh.com") return EVP_aes_128_gcm();
  if (name == "aes256-gcm@openssh.com") return EVP_aes_256_gcm();
  return nullptr;
}

// etm marks encrypt-then-MAC, where the length field stays in clear. size is the tag length and,
// through keySizes(), also the length of the MAC key.
struct MacSpec {
  const char* digest;
  std::size_t size;
  bool etm;
};

bool macSpec(std::string_view name, MacSpec& out) {
  if (name == "hmac-sha2-256")
    out = {"SHA2-256", 32, false};
  else if (name == "hmac-sha2-512")
    out = {"SHA2-512", 64, false};
  else if (name == "hmac-sha2-256-etm@openssh.com")
    out = {"SHA2-256", 32, true};
  else if (name == "hmac-sha2-512-etm@openssh.com")
    out = {"SHA2-512", 64, true};
  else
    return false;
  return true;
}

// Works in place. CTR, GCM and ChaCha20 put out as many bytes as they take in, so outl needs no
// check.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t n) {
  int outl = 0;
  return EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(n)) == 1;
}

class PlainCipher final : public PacketCipher {
 public:
  std::size_t blockSize() const override { return 8; }
  bool lengthAligned() const override { return true; }
  std::size_t headerSize() const override { return 4; }
  std::size_t tagSize() const override { return 0; }
  std::uint32_t length(std::uint32_t, std::uint8_t* header) override { return getUint32(header); }
  // With a tag size of 0 there is nothing to verify, so every packet is accepted.
  bool open(std::uint32_t, std::uint8_t*, std::size_t, const std::uint8_t*) override {
    return true;
  }
  Error seal(std::uint32_t, std::uint8_t*, std::size_t, std::uint8_t*) override { return {}; }
};

// HMAC over the sequence number and some bytes, with a persistent context.
class Hmac {
 public:
  Error init(const MacSpec& spec, const Bytes& key) {
    spec_ = spec;
    // The context made below holds its own reference to the fetched MAC, so this one may go at the
    // end of init().
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return cryptoError("HMAC");
    ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(spec.digest), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) {
      return cryptoError("HMAC");
    }
    return {};
  }
  std::size_t size() const { return spec_.size; }
  bool etm() const { return spec_.etm; }

  // Computes the MAC into out (size() bytes).
  bool compute(std::uint32_t seq, const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    // The sequence number goes in ahead of the data, so a packet replayed or moved to another
    // position gives a different MAC.
    std::uint8_t s[4];
    putUint32(s, seq);
    std::size_t outl = 0;
    // A null key restarts the context with the key it already has.
    return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx_.get(), s, 4) == 1 && EVP_MAC_update(ctx_.get(), data, n) == 1 &&
           EVP_MAC_final(ctx_.get(), out, &outl, spec_.size) == 1 && outl == spec_.size;
  }
  bool check(std::uint32_t seq, const std::uint8_t* data, std::size_t n, const std::uint8_t* tag) {
    // 64 bytes fit the largest digest, SHA2-512; with SHA2-256 just the first 32 are written and
    // compared. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not
    // reveal how much of a tag was right.
    std::array<std::uint8_t, 64> want{};
    return compute(seq, data, n, want.data()) && CRYPTO_memcmp(want.data(), tag, spec_.size) == 0;
  }

 private:
  MacSpec spec_{};
  MacCtxPtr ctx_;
};

// AES-CTR with an HMAC, encrypt-then-MAC or MAC-then-encrypt.
class CtrCipher final : public PacketCipher {
 public:
  // Both directions initialise for encryption (the final 1), because CTR XORs the same keystream
  // either way. The IV is the first counter block, and the counter then runs on across packets.
  Error init(const EVP_CIPHER* cipher, const MacSpec& mac, const DirectionKeys& keys) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ ||
        EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, keys.key.data(), keys.iv.data(), 1) != 1) {
      return cryptoError("AES-CTR");
    }
    return mac_.init(mac, keys.macKey);
  }
  std::size_t blockSize() const override { return 16; }
  bool lengthAligned() const override { return !mac_.etm(); }
  // Without encrypt-then-MAC the length is encrypted with the rest, so a whole AES block has to
  // arrive before it can be read.
  std::size_t headerSize() const override { return mac_.etm() ? 4 : 16; }
  std::size_t tagSize() const override { return mac_.size(); }

  // Without encrypt-then-MAC this decrypts the header in place and moves the keystream on by 16
  // bytes, so it must run exactly once per packet, before open(). A cipher failure comes back as
  // length 0.
  std::uint32_t length(std::uint32_t, std::uint8_t* header) override {
    if (!mac_.etm() && !update(ctx_.get(), header, 16)) return 0;
    return getUint32(header);
  }
  bool open(std::uint32_t seq, std::uint8_t* p, std::size_t size,
            const std::uint8_t* tag) override {
    // size counts the 4 length bytes and must be at least headerSize(), or the unsigned
    // subtractions wrap. With encrypt-then-MAC, a packet_length of 32 gives size 36: the MAC
    // covers all 36 bytes and, once it matches, 32 are decrypted. Otherwise a packet_length of 28
    // gives size 32, of which length() has decrypted 16, and the MAC is checked over the
    // plaintext.
    if (mac_.etm()) {
      return mac_.check(seq, p, size, tag) && update(ctx_.get(), p + 4, size - 4);
    }
    // The first block was decrypted to learn the length.
    return update(ctx_.get(), p + 16, size - 16) && mac_.check(seq, p, size, tag);
  }
  Error seal(std::uint32_t seq, std::uint8_t* p, std::size_t size, std::uint8_t* tag) override {
    // The order mirrors open(): either encrypt and then MAC the clear length with the ciphertext,
    // or MAC the plaintext and then encrypt the whole packet, length included.
    const bool ok = mac_.etm()
                        ? update(ctx_.get(), p + 4, size - 4) && mac_.compute(seq, p, size, tag)
                        : mac_.compute(seq, p, size, tag) && update(ctx_.get(), p, size);
    return ok ? Error{} : cryptoError("AES-CTR");
  }

 private:
  CipherCtxPtr ctx_;
  Hmac mac_;
};

// AES-GCM as OpenSSH uses it: the length is additional data, the nonce a
// fixed part and a 64-bit counter that counts packets.
class GcmCipher final : public PacketCipher {
 public:
  // Unlike CTR, GCM needs the direction: sealing produces a tag and opening verifies one. The -1
  // below makes libcrypto copy the full 12-byte IV, a size newCipher() has checked.
  Error init(const EVP_CIPHER* cipher, const DirectionKeys& keys, bool sealing) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    // The whole IV is fixed here; the library counts the invocation field
    // (its last 8 bytes) up by one per packet, as the mode requires.
    if (!ctx_ ||
        EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, keys.key.data(), nullptr, sealing ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1,
                            const_cast<std::uint8_t*>(keys.iv.data())) != 1) {
      return cryptoError("AES-GCM");
    }
    return {};
  }
  std::size_t blockSize() const override { return 16; }
  bool lengthAligned() const override { return false; }
  std::size_t headerSize() const override { return 4; }
  std::size_t tagSize() const override { return 16; }
  std::uint32_t length(std::uint32_t, std::uint8_t* header) override { return getUint32(header); }

  // The sequence number goes unused, since the context's own counter gives the nonce; packets must
  // be opened in the order they were sealed or the tags stop matching.
  bool open(std::uint32_t, std::uint8_t* p, std::size_t size, const std::uint8_t* tag) override {
    int outl = 0;
    std::uint8_t fin[16];
    // Decryption writes the plaintext in place before EVP_CipherFinal_ex compares the tag, so
    // after a false result the buffer holds unauthenticated bytes that must not be used.
    const bool ok = start(p) && update(ctx_.get(), p + 4, size - 4) &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                        const_cast<std::uint8_t*>(tag)) == 1 &&
                    EVP_CipherFinal_ex(ctx_.get(), fin, &outl) == 1;
    return ok;
  }
  Error seal(std::uint32_t, std::uint8_t* p, std::size_t size, std::uint8_t* tag) override {
    int outl = 0;
    std::uint8_t fin[16];
    // The tag exists only once EVP_CipherFinal_ex has run, so it is fetched last. The final step
    // of GCM puts out no bytes; fin just gives it somewhere to point.
    const bool ok = start(p) && update(ctx_.get(), p + 4, size - 4) &&
                    EVP_CipherFinal_ex(ctx_.get(), fin, &outl) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    return ok ? Error{} : cryptoError("AES-GCM");
  }

 private:
  // Takes the next IV and authenticates the length field. A failure here
  // leaves the packet unsealed and the connection fails.
  bool start(const std::uint8_t* lengthField) {
    int outl = 0;
    std::uint8_t last = 0;
    // EVP_CTRL_GCM_IV_GEN loads the current IV and then counts it up; it also copies out trailing
    // IV bytes, here a single one that nothing reads. The null output makes EVP_CipherUpdate take
    // the length as additional data, authenticated but not encrypted.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_IV_GEN, 1, &last) == 1 &&
           EVP_CipherUpdate(ctx_.get(), nullptr, &outl, lengthField, 4) == 1;
  }

  CipherCtxPtr ctx_;
};

// chacha20-poly1305@openssh.com: one ChaCha20 key encrypts the length,
// the other the rest; the first block of the second stream keys Poly1305,
// which covers the encrypted packet. The nonce is the sequence number.
class ChaChaPolyCipher final : public PacketCipher {
 public:
  // The 64-byte key is two 32-byte keys: the first half for the packet stream, the second, from
  // offset 32, for the length. No data is encrypted under the zero IV, as restart() sets another
  // before either stream is used.
  Error init(const DirectionKeys& keys) {
    main_.reset(EVP_CIPHER_CTX_new());
    header_.reset(EVP_CIPHER_CTX_new());
    MacPtr poly(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    if (!poly) return cryptoError("Poly1305");
    mac_.reset(EVP_MAC_CTX_new(poly.get()));
    std::array<std::uint8_t, 16> iv{};
    if (!main_ || !header_ || !mac_ ||
        EVP_CipherInit_ex(main_.get(), EVP_chacha20(), nullptr, keys.key.data(), iv.data(), 1) !=
            1 ||
        EVP_CipherInit_ex(header_.get(), EVP_chacha20(), nullptr, keys.key.data() + 32, iv.data(),
                          1) != 1) {
      return cryptoError("ChaCha20");
    }
    return {};
  }
  std::size_t blockSize() const override { return 8; }
  bool lengthAligned() const override { return false; }
  std::size_t headerSize() const override { return 4; }
  std::size_t tagSize() const override { return 16; }

  std::uint32_t length(std::uint32_t seq, std::uint8_t* header) override {
    // Decrypts a copy, because open() needs the length still encrypted to check the tag over it.
    std::uint8_t plain[4];
    std::memcpy(plain, header, 4);
    if (!restart(header_.get(), seq) || !update(header_.get(), plain, 4)) return 0;
    return getUint32(plain);
  }
  bool open(std::uint32_t seq, std::uint8_t* p, std::size_t size,
            const std::uint8_t* tag) override {
    std::array<std::uint8_t, 16> want{};
    // The tag is checked before anything is decrypted, so a forged packet leaves the buffer
    // unchanged.
    if (!polyTag(seq, p, size, want.data()) || CRYPTO_memcmp(want.data(), tag, 16) != 0)
      return false;
    // Keystream block 1 onwards (polyTag used block 0).
    if (!update(main_.get(), p + 4, size - 4)) return false;
    // The length keystream is restarted because length() has already used its first bytes for this
    // packet.
    return restart(header_.get(), seq) && update(header_.get(), p, 4);
  }
  Error seal(std::uint32_t seq, std::uint8_t* p, std::size_t size, std::uint8_t* tag) override {
    // The length is encrypted first, since the tag has to cover its ciphertext.
    if (!restart(header_.get(), seq) || !update(header_.get(), p, 4))
      return cryptoError("ChaCha20");
    // Block 0 of the main stream keys Poly1305; the packet uses block 1 on.
    std::array<std::uint8_t, 64> block{};
    // Encrypting zeros yields the bare keystream, whose first 32 bytes become the Poly1305 key.
    // mac() has to come last, as it reads the finished ciphertext.
    if (!restart(main_.get(), seq) || !update(main_.get(), block.data(), block.size()) ||
        !update(main_.get(), p + 4, size - 4) || !mac(block.data(), p, size, tag)) {
      OPENSSL_cleanse(block.data(), block.size());
      return cryptoError("ChaCha20-Poly1305");
    }
    OPENSSL_cleanse(block.data(), block.size());
    return {};
  }

 private:
  // Counter 0 and the sequence number as the 64-bit nonce.
  static bool restart(EVP_CIPHER_CTX* ctx, std::uint32_t seq) {
    std::array<std::uint8_t, 16> iv{};
    // The first 8 bytes are the block counter and the last 8 the nonce, big-endian: sequence
    // number 258 sets bytes 12 to 15 to 0, 0, 1, 2.
    putUint32(iv.data() + 12, seq);
    // The null cipher and key keep those set by init(); just the IV changes.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 1) == 1;
  }
  // A Poly1305 key may serve for one message only, so this context gets a new key on each call,
  // where Hmac reuses its own.
  bool mac(const std::uint8_t* key, const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    std::size_t outl = 0;
    return EVP_MAC_init(mac_.get(), key, 32, nullptr) == 1 &&
           EVP_MAC_update(mac_.get(), data, n) == 1 &&
           EVP_MAC_final(mac_.get(), out, &outl, 16) == 1 && outl == 16;
  }
  // Leaves main_ just past its first 64-byte block, which is where open() goes on to decrypt;
  // nothing may use main_ in between.
  bool polyTag(std::uint32_t seq, const std::uint8_t* p, std::size_t size, std::uint8_t* out) {
    std::array<std::uint8_t, 64> block{};
    const bool ok = restart(main_.get(), seq) && update(main_.get(), block.data(), block.size()) &&
                    mac(block.data(), p, size, out);
    OPENSSL_cleanse(block.data(), block.size());
    return ok;
  }

  CipherCtxPtr main_;
  CipherCtxPtr header_;
  MacCtxPtr mac_;
};

}  // namespace

KeySizes keySizes(std::string_view cipher, std::string_view mac) {
  KeySizes k;
  if (cipher == kChaCha) {
    k.key = 64;
  } else if (const EVP_CIPHER* c = aesCipher(cipher)) {
    k.key = static_cast<std::size_t>(EVP_CIPHER_get_key_length(c));
    k.iv = cipher.ends_with("gcm@openssh.com") ? 12 : 16;
  }
  MacSpec m{};
  if (!cipher.ends_with("gcm@openssh.com") && cipher != kChaCha && macSpec(mac, m))
    k.macKey = m.size;
  return k;
}

std::unique_ptr<PacketCipher> plainCipher() {
  return std::make_unique<PlainCipher>();
}

Result<std::unique_ptr<PacketCipher>> newCipher(std::string_view cipher, std::string_view mac,
                                                const DirectionKeys& keys, bool sealing) {
  const KeySizes need = keySizes(cipher, mac);
  // EVP_CipherInit_ex takes the key and IV as pointers without lengths, so a short buffer would be
  // read past its end if it got beyond this check.
  if (need.key == 0 || keys.key.size() != need.key || keys.iv.size() != need.iv ||
      keys.macKey.size() != need.macKey) {
    return Error::make(format("ssh: no keys for cipher %q with MAC %q", {cipher, mac}));
  }
  if (cipher == kChaCha) {
    auto c = std::make_unique<ChaChaPolyCipher>();
    if (Error e = c->init(keys)) return e;
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  const EVP_CIPHER* aes = aesCipher(cipher);
  if (cipher.ends_with("gcm@openssh.com")) {
    auto c = std::make_unique<GcmCipher>();
    if (Error e = c->init(aes, keys, sealing)) return e;
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  MacSpec m{};
  // An unknown MAC makes keySizes() ask for a MAC key of 0 bytes, so with an empty macKey it
  // passes the size check and is caught here.
  if (!macSpec(mac, m)) return Error::make(format("ssh: unsupported MAC %q", {mac}));
  auto c = std::make_unique<CtrCipher>();
  if (Error e = c->init(aes, m, keys)) return e;
  return std::unique_ptr<PacketCipher>(std::move(c));
}

}  // namespace drel::ssh
