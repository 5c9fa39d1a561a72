#include "sdk/ssh/packet.h"

#include <openssl/rand.h>

#include <cstring>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

// Bytes asked of the stream at once, beyond what the packet needs.
constexpr std::size_t kReadAhead = 32 * 1024;
// The longest tag of any cipher we implement.
constexpr std::size_t kMaxTag = 64;

}  // namespace

PacketReader::PacketReader(Conn& conn)
    : conn_(conn), buf_(4 + kMaxPacketLength + kMaxTag + kReadAhead), cipher_(plainCipher()) {}

Error PacketReader::fill(std::size_t n) {
  if (end_ - pos_ >= n) return {};
  if (pos_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (beforeRead_) beforeRead_();
  while (end_ - pos_ < n) {
    auto r = conn_.read({buf_.data() + end_, buf_.size() - end_});
    if (!r.ok()) return r.error();
    end_ += *r;
  }
  return {};
}

Result<std::string> PacketReader::readLine(std::size_t maxLen) {
  std::size_t scanned = 0;
  for (;;) {
    const auto* start = buf_.data() + pos_;
    const auto* nl =
        static_cast<const std::uint8_t*>(std::memchr(start + scanned, '\n', end_ - pos_ - scanned));
    if (nl != nullptr) {
      std::size_t len = static_cast<std::size_t>(nl - start);
      if (len > maxLen) break;
      std::string line(reinterpret_cast<const char*>(start), len);
      pos_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = end_ - pos_;
    if (scanned > maxLen) break;
    if (Error e = fill(scanned + 1)) return e;
  }
  return Error::make(format("ssh: identification line longer than %d bytes", {maxLen}));
}

Error PacketReader::read(Bytes& payload) {
  ByteView view;
  if (Error e = read(view)) return e;
  payload.assign(view.begin(), view.end());
  return {};
}

Error PacketReader::read(ByteView& payload) {
  const std::size_t header = cipher_->headerSize();
  if (Error e = fill(header)) return e;
  std::uint8_t* p = buf_.data() + pos_;
  const std::uint32_t len = cipher_->length(seq_, p);
  const std::size_t block = cipher_->blockSize();
  const std::size_t aligned = cipher_->lengthAligned() ? 4 + std::size_t{len} : len;
  // At least padding_length, one payload byte and four bytes of padding.
  if (len < 6 || len > kMaxPacketLength || aligned % block != 0 || 4 + std::size_t{len} < header) {
    return Error::make(format("ssh: bad packet length %d", {len}));
  }
  const std::size_t size = 4 + std::size_t{len};
  const std::size_t total = size + cipher_->tagSize();
  if (Error e = fill(total)) return e;
  p = buf_.data() + pos_;
  if (!cipher_->open(seq_, p, size, p + size)) {
    return Error::make("ssh: packet authentication failed");
  }
  const std::size_t padding = p[4];
  if (padding < 4 || padding + 1 >= len) {
    return Error::make(format("ssh: bad padding length %d", {padding}));
  }
  payload = ByteView(p + 5, len - 1 - padding);
  pos_ += total;
  if (pos_ == end_) pos_ = end_ = 0;
  ++seq_;
  traffic_.bytes += total;
  ++traffic_.packets;
  return {};
}

PacketWriter::PacketWriter(Conn& conn) : conn_(conn), cipher_(plainCipher()) {
  out_.reserve(4 + kMaxPacketLength + kMaxTag);
}

Error PacketWriter::writeRaw(ByteView data) {
  return conn_.write(data);
}

Error PacketWriter::write(ByteView payload) {
  return write(payload, {});
}

Error PacketWriter::write(ByteView head, ByteView body) {
  const std::size_t payloadSize = head.size() + body.size();
  if (payloadSize == 0 || payloadSize > kMaxPayload) {
    return Error::make(format("ssh: cannot send a message of %d bytes", {payloadSize}));
  }
  const std::size_t block = cipher_->blockSize();
  const std::size_t base = (cipher_->lengthAligned() ? 5 : 1) + payloadSize;
  std::size_t padding = block - base % block;
  if (padding < 4) padding += block;
  const std::size_t len = 1 + payloadSize + padding;
  const std::size_t size = 4 + len;
  // Within the capacity reserved up front: no allocation.
  out_.resize(size + cipher_->tagSize());
  std::uint8_t* p = out_.data();
  putUint32(p, static_cast<std::uint32_t>(len));
  p[4] = static_cast<std::uint8_t>(padding);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
  if (RAND_bytes(p + 5 + payloadSize, static_cast<int>(padding)) != 1) {
    return Error::make("ssh: no random bytes for padding");
  }
  if (Error e = cipher_->seal(seq_, p, size, p + size)) return e;
  if (Error e = conn_.write(out_)) return e;
  ++seq_;
  traffic_.bytes += out_.size();
  ++traffic_.packets;
  return {};
}

}  // namespace drel::ssh
