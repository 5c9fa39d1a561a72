/*
 * Replaces the global operator new and delete and aligned_alloc with versions over malloc and free
 * that count each request, process-wide and per thread. libcrypto's requests join the same
 * counters only after its hooks are installed. Frees are not counted, so a caller measures by
 * subtracting two readings.
 */
#include "tests/ssh/alloc_count.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
thread_local long threadAllocations = 0;

void count() {
  ++allocations;
  ++threadAllocations;
}

void* counted(std::size_t n) {
  count();
  // malloc(0) may return null, which would be mistaken here for exhausted memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* cryptoMalloc(std::size_t n, const char*, int) {
  count();
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  // Counts one even when the block grows in place.
  count();
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) {
  std::free(p);
}

}  // namespace

// Asio's recycling allocator takes its memory here (and so does the
// aligned operator new).
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  count();
  void* p = nullptr;
  // posix_memalign rejects alignments below a pointer's size: 4 becomes 8 on a 64-bit platform.
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace drel::ssh::testing {

long allocationCount() {
  return allocations.load();
}

long threadAllocationCount() {
  return threadAllocations;
}

bool countLibcryptoAllocations() {
  return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

}  // namespace drel::ssh::testing
