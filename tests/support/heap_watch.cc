#include "tests/support/heap_watch.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Every block of operator new and of libcrypto starts with this header;
// blocks of the watched thread are linked into one list.
struct alignas(16) Header {
  Header* prev;
  Header* next;
  std::size_t size;
  std::atomic<bool> listed;  // changed with mu held
};

constexpr int kMaxNeedles = 8;
constexpr std::size_t kMaxNeedle = 64;

std::mutex mu;  // the list, the needles and the counts
Header list{&list, &list, 0, false};
char needles[kMaxNeedles][kMaxNeedle];
std::size_t needleSizes[kMaxNeedles];
int needleCount = 0;
int freedWithNeedle = 0;
std::atomic<bool> active{false};
thread_local bool watchedThread = false;

void* bytesOf(Header* h) {
  return h + 1;
}
Header* headerOf(void* p) {
  return static_cast<Header*>(p) - 1;
}

// Called with mu held.
bool holdsNeedle(Header* h) {
  const char* b = static_cast<const char*>(bytesOf(h));
  for (int i = 0; i < needleCount; ++i) {
    if (std::search(b, b + h->size, needles[i], needles[i] + needleSizes[i]) != b + h->size) {
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t n) {
  void* raw = std::malloc(sizeof(Header) + n);
  if (raw == nullptr) return nullptr;
  auto* h = ::new (raw) Header{nullptr, nullptr, n, false};
  if (watchedThread && active.load()) {
    // What an earlier owner left in the memory is not this block's doing.
    std::memset(bytesOf(h), 0, n);
    std::lock_guard<std::mutex> lk(mu);
    h->listed = true;
    h->prev = &list;
    h->next = list.next;
    list.next->prev = h;
    list.next = h;
  }
  return bytesOf(h);
}

void release(void* p) {
  if (p == nullptr) return;
  Header* h = headerOf(p);
  if (h->listed) {
    std::lock_guard<std::mutex> lk(mu);
    // The watch may have ended meanwhile.
    if (h->listed) {
      if (holdsNeedle(h)) ++freedWithNeedle;
      h->prev->next = h->next;
      h->next->prev = h->prev;
    }
  }
  h->~Header();
  std::free(h);
}

void* allocateOrThrow(std::size_t n) {
  if (void* p = allocate(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* cryptoMalloc(std::size_t n, const char*, int) {
  return allocate(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  if (p == nullptr) return allocate(n);
  // A block that moves is freed: it is searched on the way.
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, headerOf(p)->size));
  release(p);
  return q;
}
void cryptoFree(void* p, const char*, int) {
  release(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return allocateOrThrow(n);
}
void* operator new[](std::size_t n) {
  return allocateOrThrow(n);
}
// The nothrow forms too: a sanitizer's runtime has its own, which would
// hand our delete a block that is not ours (std::stable_partition's
// temporary buffer takes its memory so).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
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

namespace drel::test {

HeapWatch::HeapWatch(const std::vector<std::string>& want) {
  std::lock_guard<std::mutex> lk(mu);
  needleCount = 0;
  for (const std::string& n : want) {
    if (needleCount == kMaxNeedles || n.size() < 8) std::abort();  // a misuse of the watch
    const std::size_t size = std::min(n.size(), kMaxNeedle);
    std::memcpy(needles[needleCount], n.data(), size);
    needleSizes[needleCount++] = size;
  }
  freedWithNeedle = 0;
  watchedThread = true;
  active = true;
}

HeapWatch::~HeapWatch() {
  active = false;
  watchedThread = false;
  std::lock_guard<std::mutex> lk(mu);
  // Blocks still allocated leave the list; they are freed unsearched.
  for (Header* h = list.next; h != &list;) {
    Header* next = h->next;
    h->listed = false;
    h = next;
  }
  list.next = list.prev = &list;
  needleCount = 0;
}

int HeapWatch::freed() const {
  std::lock_guard<std::mutex> lk(mu);
  return freedWithNeedle;
}

int HeapWatch::live() const {
  std::lock_guard<std::mutex> lk(mu);
  int n = 0;
  for (Header* h = list.next; h != &list; h = h->next) n += holdsNeedle(h);
  return n;
}

bool watchLibcrypto() {
  return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

}  // namespace drel::test
