#pragma once
// Secrets (the node's password) leave no copy behind in memory that is
// given back: whatever held one is zeroed before it is freed. Used by the
// control-plane call, the JSON reader and the dial, on any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace drel {

// Zeroes n bytes at p; the compiler may not leave it out.
void wipeBytes(void* p, std::size_t n);

// Zeroes the string's whole buffer, then empties it (the buffer stays).
void wipe(std::string& s);

// Appends `more` to `s`, which holds a secret: when the buffer must grow,
// the old one is zeroed before it is freed.
void appendWiping(std::string& s, std::string_view more);

// An allocator that zeroes every block before it gives it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A string whose buffer is zeroed when it is freed or outgrown.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace drel
