#pragma once
// Decoding one UTF-8 sequence at a time, the way every text form of this
// system treats invalid bytes: a sequence that is not valid (overlong,
// surrogate, beyond U+10FFFF, truncated) decodes as one byte of U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace drel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;       // the code point, or kReplacement
  std::size_t size;  // bytes consumed, at least 1
  bool valid;        // false when the bytes were not valid UTF-8
};

// Decodes the sequence at the start of s, which must not be empty.
Decoded decode(std::string_view s);

// Appends the UTF-8 encoding of cp.
void append(std::string& out, char32_t cp);

}  // namespace drel::utf8
