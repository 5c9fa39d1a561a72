#pragma once
// The SSH data types (RFC 4251 section 5): a bounds-checked reader over a
// received message and a writer that appends to a buffer.
//
// The reader never reads past its input: every length from the peer is
// checked against what remains before it is used, and a failed read leaves
// the reader failed, so a run of reads can be checked once at the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drel::ssh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  bool byte(std::uint8_t& v);
  bool boolean(bool& v);
  bool uint32(std::uint32_t& v);
  bool uint64(std::uint64_t& v);
  // A string, as a view into the input.
  bool string(ByteView& v);
  bool string(std::string_view& v);
  // A non-negative mpint: its magnitude, big-endian, without leading zero
  // bytes (empty for zero). Negative values fail.
  bool mpint(ByteView& magnitude);
  // A name-list: comma-separated, non-empty names of printable ASCII.
  bool nameList(std::vector<std::string>& v);
  // n bytes as they are.
  bool bytes(std::size_t n, ByteView& v) { return take(n, v); }
  // Everything that is left.
  ByteView rest();

  std::size_t remaining() const { return data_.size() - pos_; }
  // True while no read has failed.
  bool ok() const { return ok_; }
  // True when no read has failed and the input is used up.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n, ByteView& out);

  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends SSH types to a buffer it does not own.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}

  void byte(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void uint32(std::uint32_t v);
  void uint64(std::uint64_t v);
  void string(ByteView v);
  void string(std::string_view v) { string(asBytes(v)); }
  // A non-negative mpint from its big-endian magnitude (leading zero bytes
  // are dropped, and one is added when the top bit is set).
  void mpint(ByteView magnitude);
  void nameList(const std::vector<std::string>& names);
  void raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }

 private:
  Bytes& out_;
};

// Text the peer chose (names, lists, messages) as errors show it: quoted,
// with non-printable characters escaped, and cut to its first
// kMaxPeerText bytes (never inside a UTF-8 sequence), so that a peer
// cannot make our errors as long as it likes.
inline constexpr std::size_t kMaxPeerText = 256;
std::string peerText(std::string_view text);

void putUint32(std::uint8_t* p, std::uint32_t v);
std::uint32_t getUint32(const std::uint8_t* p);

}  // namespace drel::ssh
