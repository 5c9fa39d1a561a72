#pragma once
// Finds secrets in the memory a test binary allocates: the binary that
// links heap_watch.cc has its global operator new and delete replaced (and
// libcrypto's allocator, once routed here), so link it into a binary of its
// own. While a HeapWatch lives, every block that its thread allocates is
// kept on a list; when such a block is freed (on any thread) it is searched
// for the needles first, and the blocks still allocated can be searched at
// any moment.
//
//   HeapWatch w({password});
//   ... run the code under test on this thread ...
//   EXPECT_EQ(w.live(), 0) << "blocks that still hold the password";
//   EXPECT_EQ(w.freed(), 0) << "blocks freed with the password in them";
//
// The search reads a block in the deallocation function, while it is still
// allocated: its bytes are what the object left there.

#include <string>
#include <vector>

namespace drel::test {

class HeapWatch {
 public:
  // Watches the calling thread's allocations for the needles (at most
  // eight, each at least eight bytes). One watch at a time.
  explicit HeapWatch(const std::vector<std::string>& needles);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // Blocks of the watched thread freed so far with a needle in them.
  int freed() const;
  // Blocks of the watched thread allocated now that hold a needle.
  int live() const;
};

// Routes libcrypto's allocations through the watch. Call it before
// anything else uses libcrypto (from a static initialiser); false when
// libcrypto refused.
bool watchLibcrypto();

}  // namespace drel::test
