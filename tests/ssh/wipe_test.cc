// Key derivation leaves no key material in the memory it frees. This
// binary replaces the global operator new and delete, and libcrypto's
// allocator: while a derivation runs, every block that is freed is
// searched for the derived keys before it goes back to malloc.
//
// The search reads the block in the deallocation function, while it is
// still allocated; its bytes are the uint8_t elements the vector held,
// whose (trivial) destructors did not run.

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/ssh/kex.h"

namespace {

constexpr std::size_t kNeedle = 16;  // the first bytes of each key
constexpr int kMaxNeedles = 6;
std::atomic<bool> watching{false};
unsigned char needles[kMaxNeedles][kNeedle];
int needleCount = 0;
std::atomic<int> blocksWithKeys{0};

void inspect(const void* p, std::size_t n) {
  if (p == nullptr || !watching.load()) return;
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < needleCount; ++i) {
    if (std::search(b, b + n, needles[i], needles[i] + kNeedle) != b + n) {
      ++blocksWithKeys;
      return;
    }
  }
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void release(void* p) {
  inspect(p, p != nullptr ? malloc_usable_size(p) : 0);
  std::free(p);
}

void* cryptoMalloc(std::size_t n, const char*, int) {
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  if (p == nullptr) return std::malloc(n);
  // A block that moves is freed by realloc: look at it first.
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
  release(p);
  return q;
}
void cryptoFree(void* p, const char*, int) {
  release(p);
}

// Before anything uses libcrypto.
const bool cryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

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
    needleCount = 0;
    for (const DirectionKeys* d : {&first->clientToServer, &first->serverToClient}) {
      for (const Bytes* k : {&d->key, &d->macKey}) {
        if (k->size() < kNeedle) continue;
        std::memcpy(needles[needleCount++], k->data(), kNeedle);
      }
    }
    ASSERT_GT(needleCount, 0);
    blocksWithKeys = 0;
    watching = true;
    auto again = deriveKeys(EVP_sha256(), secret, hash, sessionId, n);
    watching = false;
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->clientToServer.key, first->clientToServer.key);
    EXPECT_EQ(blocksWithKeys.load(), 0) << "freed blocks that still held a derived key";
  }
}

}  // namespace
}  // namespace drel::ssh
