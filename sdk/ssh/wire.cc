/*
 * Converts between SSH wire fields and C++ values. On the reading side the fixed-size and
 * length-prefixed reads pass through take(), which alone moves the position and refuses once a
 * read has failed. Views handed out point into the input, so they last only as long as its bytes,
 * while nameList() copies. The writer appends to the caller's buffer, putting a length before each
 * variable-size field. peerText() stands apart and prepares peer text for errors.
 */
#include "sdk/ssh/wire.h"

#include "sdk/base/text.h"

namespace drel::ssh {

void putUint32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getUint32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Comparing `n` with remaining() rather than adding it to pos_ keeps a huge peer length from
// overflowing. On failure `out` and pos_ stay as they were.
bool WireReader::take(std::size_t n, ByteView& out) {
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return false;
  }
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::byte(std::uint8_t& v) {
  ByteView b;
  if (!take(1, b)) return false;
  v = b[0];
  return true;
}

bool WireReader::boolean(bool& v) {
  std::uint8_t b = 0;
  if (!byte(b)) return false;
  v = b != 0;
  return true;
}

bool WireReader::uint32(std::uint32_t& v) {
  ByteView b;
  if (!take(4, b)) return false;
  v = getUint32(b.data());
  return true;
}

bool WireReader::uint64(std::uint64_t& v) {
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  if (!uint32(hi) || !uint32(lo)) return false;
  v = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool WireReader::string(ByteView& v) {
  std::uint32_t n = 0;
  if (!uint32(n)) return false;
  return take(n, v);
}

bool WireReader::string(std::string_view& v) {
  ByteView b;
  if (!string(b)) return false;
  v = asText(b);
  return true;
}

bool WireReader::mpint(ByteView& magnitude) {
  ByteView b;
  if (!string(b)) return false;
  if (!b.empty() && (b[0] & 0x80) != 0) {
    ok_ = false;
    return false;
  }
  // Redundant zeros are accepted: 00 00 80 yields 80, and zero yields an empty view.
  std::size_t skip = 0;
  while (skip < b.size() && b[skip] == 0) ++skip;
  magnitude = b.subspan(skip);
  return true;
}

bool WireReader::nameList(std::vector<std::string>& v) {
  std::string_view s;
  if (!string(s)) return false;
  v.clear();
  if (s.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    const std::string_view name =
        s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
    // An empty name fails the whole reader, so "a,,b" and "a," are both refused; only a wholly
    // empty list passes, above.
    if (name.empty()) {
      ok_ = false;
      return false;
    }
    for (char c : name) {
      if (c <= ' ' || c >= 0x7f) {
        ok_ = false;
        return false;
      }
    }
    v.emplace_back(name);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// After a failed read take() refuses, so this returns an empty view.
ByteView WireReader::rest() {
  ByteView b;
  take(remaining(), b);
  return b;
}

void WireWriter::uint32(std::uint32_t v) {
  std::uint8_t b[4];
  putUint32(b, v);
  out_.insert(out_.end(), b, b + 4);
}

void WireWriter::uint64(std::uint64_t v) {
  uint32(static_cast<std::uint32_t>(v >> 32));
  uint32(static_cast<std::uint32_t>(v));
}

void WireWriter::string(ByteView v) {
  uint32(static_cast<std::uint32_t>(v.size()));
  raw(v);
}

void WireWriter::mpint(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  // A set top bit would read as a negative number: 80 goes out as length 2, then 00 80.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  raw(magnitude);
}

void WireWriter::nameList(const std::vector<std::string>& names) {
  std::size_t len = 0;
  for (const auto& n : names) len += n.size() + 1;
  // Each name was counted with a comma, one too many: "ab" and "c" sum to 5, but "ab,c" has 4
  // bytes.
  uint32(static_cast<std::uint32_t>(len == 0 ? 0 : len - 1));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out_.push_back(',');
    raw(asBytes(names[i]));
  }
}

std::string peerText(std::string_view text) {
  if (text.size() > kMaxPeerText) {
    std::size_t cut = kMaxPeerText;
    // Back to the start of a sequence that the cut would split.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++i) {
      --cut;
    }
    // Still on a continuation byte after three steps means this isn't valid UTF-8, so the plain
    // limit applies.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kMaxPeerText;
    text = text.substr(0, cut);
  }
  return quote(text);
}

}  // namespace drel::ssh
