/*
 * Builds a gzip file by hand: a ten-byte header, one deflate block, then the checksum and the
 * length of the input. gzipEncode() appends the whole bytes itself and the bit fields through
 * Bits, which writes to the same string, so the bits must be flushed before the trailer.
 */
#include "tests/support/gzip.h"

#include <array>
#include <cstdint>

namespace drel::test {

namespace {

// CRC-32 as gzip uses it, low bit first, one table lookup per byte.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Deflate packs fields from the least significant bit up; Huffman codes go
// most significant bit first.
class Bits {
 public:
  explicit Bits(std::string& out) : out_(out) {}
  // v must fit in n bits, or it spoils the next field. Up to 7 bits may be pending, so n can be at
  // most 25.
  void put(std::uint32_t v, int n) {
    buf_ |= v << bits_;
    bits_ += n;
    while (bits_ >= 8) {
      out_.push_back(static_cast<char>(buf_ & 0xFF));
      buf_ >>= 8;
      bits_ -= 8;
    }
  }
  // Reverses the code for put(): 0xC5 (11000101) goes in as 0xA3 (10100011).
  void code(std::uint32_t c, int n) {
    std::uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((c >> i) & 1u) << (n - 1 - i);
    put(r, n);
  }
  void flush() {
    if (bits_ > 0) out_.push_back(static_cast<char>(buf_ & 0xFF));
    buf_ = 0;
    bits_ = 0;
  }

 private:
  std::string& out_;
  std::uint32_t buf_ = 0;
  int bits_ = 0;
};

// The fixed Huffman codes: 'a' (0x61) gets the 8-bit code 0x91, while 144 gets the first 9-bit
// one, 0x190.
void literal(Bits& b, std::uint8_t v) {
  if (v < 144) {
    b.code(0x30u + v, 8);
  } else {
    b.code(0x190u + (v - 144u), 9);
  }
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string gzipEncode(std::string_view data) {
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  Bits b(out);
  b.put(1, 1);  // last block
  b.put(1, 2);  // fixed Huffman codes
  for (std::size_t i = 0; i < data.size();) {
    const auto v = static_cast<std::uint8_t>(data[i]);
    std::size_t run = 1;
    while (i + run < data.size() && data[i + run] == data[i]) ++run;
    // The first byte of a run as a literal, then copies of it.
    literal(b, v);
    std::size_t rest = run - 1;
    // A run of 600 leaves 599 after its literal: two copies take 516, and the other 83 go out as
    // literals.
    for (; rest >= 258; rest -= 258) {
      b.code(0xC5, 8);  // length 258 (symbol 285)
      b.code(0, 5);     // distance 1
    }
    for (std::size_t k = 0; k < rest; ++k) literal(b, v);
    i += run;
  }
  b.code(0, 7);  // end of block
  b.flush();
  put32(out, crc32(data));
  // The format stores the length modulo 2^32.
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

}  // namespace drel::test
