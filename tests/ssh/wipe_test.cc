// Key derivation leaves no key material in the memory it frees: while a
// derivation runs, every block it frees is searched for the derived keys
// (tests/support/heap_watch.h).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sdk/ssh/kex.h"
#include "tests/support/heap_watch.h"

namespace {

// Before anything uses libcrypto.
const bool cryptoHooked = drel::test::watchLibcrypto();

}  // namespace

namespace drel::ssh {
namespace {

// Keys longer than one digest (ChaCha20-Poly1305's 64 bytes from SHA-256,
// HMAC-SHA2-512's 64-byte MAC key) are built in several steps.
TEST(Wipe, KeyDerivationFreesNoKeyMaterial) {
  ASSERT_TRUE(cryptoHooked);
  const struct {
    const char* cipher;
    const char* mac;
  } cases[] = {
      {"chacha20-poly1305@openssh.com", ""},
      {"aes256-ctr", "hmac-sha2-512"},
      {"aes128-gcm@openssh.com", ""},
  };
  Bytes secret(32, 0x5a), hash(32, 0x33), sessionId(32, 0x44);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    Negotiated n;
    n.cipherCS = n.cipherSC = c.cipher;
    n.macCS = n.macSC = c.mac;
    // The same inputs give the same keys: learn them first, then watch.
    auto first = deriveKeys(EVP_sha256(), secret, hash, sessionId, n);
    ASSERT_TRUE(first.ok()) << first.error().text();
    std::vector<std::string> keys;
    for (const DirectionKeys* d : {&first->clientToServer, &first->serverToClient}) {
      for (const Bytes* k : {&d->key, &d->macKey}) {
        if (k->size() >= 16) keys.emplace_back(k->begin(), k->begin() + 16);
      }
    }
    ASSERT_FALSE(keys.empty());
    const test::HeapWatch watch(keys);
    {
      auto again = deriveKeys(EVP_sha256(), secret, hash, sessionId, n);
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(again->clientToServer.key, first->clientToServer.key);
    }
    EXPECT_EQ(watch.freed(), 0) << "freed blocks that still held a derived key";
  }
}

}  // namespace
}  // namespace drel::ssh
