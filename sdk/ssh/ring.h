#pragma once
// A byte ring that grows as data is actually buffered, in powers of two up
// to a fixed limit, and gives its memory back on reset(). One owner, no
// locking.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace drel::ssh {

class ByteRing {
 public:
  static constexpr std::size_t kMinCapacity = 16 * 1024;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  // Appends all of data, growing as needed. The caller keeps the total
  // within its own limit (the channel window).
  void push(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    reserve(size_ + data.size());
    std::size_t tail = (head_ + size_) & (cap_ - 1);
    std::size_t first = std::min(data.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
  }

  // Moves up to out.size() bytes out; returns the count.
  std::size_t pop(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  // The oldest bytes that lie in one piece (empty when the ring is).
  std::span<const std::uint8_t> front() const {
    return {buf_.get() + head_, std::min(size_, cap_ - head_)};
  }
  // Drops the oldest n bytes (n <= size()).
  void drop(std::size_t n) {
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  // Drops the contents and frees the memory.
  void reset() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = std::max(cap_, kMinCapacity);
    while (cap < need) cap *= 2;
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
    std::size_t n = pop({next.get(), size_});
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace drel::ssh
