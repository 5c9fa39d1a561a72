#pragma once
// A growable byte buffer that leaves the bytes it adds uninitialised (a
// sealed packet overwrites every byte it reserves), and can give its memory
// back. One owner, no locking.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace drel::ssh {

class Buffer {
 public:
  std::uint8_t* data() { return buf_.get(); }
  const std::uint8_t* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }
  std::span<const std::uint8_t> view() const { return {buf_.get(), size_}; }

  // Grows by n bytes and returns where they start. May move the contents.
  std::uint8_t* extend(std::size_t n) {
    reserve(size_ + n);
    std::uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  void append(std::span<const std::uint8_t> d) {
    if (!d.empty()) std::memcpy(extend(d.size()), d.data(), d.size());
  }
  // Cuts the contents to n bytes (n <= size()).
  void truncate(std::size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Drops the contents and frees the memory.
  void release() {
    buf_.reset();
    cap_ = size_ = 0;
  }
  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = cap_ == 0 ? 4096 : cap_;
    while (cap < need) cap *= 2;
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
    if (size_ > 0) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    cap_ = cap;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

}  // namespace drel::ssh
