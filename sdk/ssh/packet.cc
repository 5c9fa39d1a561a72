/*
 * Cuts a byte stream into SSH packets and builds packets at the end of an output buffer, with a
 * separate cipher, sequence number and traffic count per direction. To read, the caller fills
 * space(), reports the count to received(), then calls line() or next() until nothing whole is
 * left. To write, open() reserves room, the caller fills in the body, and seal() pads and protects
 * it; append() does all of this for a body that already exists.
 */
#include "sdk/ssh/packet.h"

#include <openssl/rand.h>

#include <cstring>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

// Bytes asked of the stream at once, beyond what a packet needs.
constexpr std::size_t kReadAhead = 64 * 1024;
// The longest tag of any cipher we implement.
constexpr std::size_t kMaxTag = 64;

}  // namespace

PacketReader::PacketReader()
    : buf_(4 + kMaxPacketLength + kMaxTag + kReadAhead), cipher_(plainCipher()) {}

// Compaction keeps every offset from pos_, so a length cached in len_ still holds after the move.
// Callers must take whole packets with next() before asking for more room, or the buffer can fill
// up.
std::span<std::uint8_t> PacketReader::space() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (buf_.size() - end_ < kReadAhead / 2 ||
             pos_ + 4 + std::size_t{len_.value_or(0)} + kMaxTag > buf_.size()) {
    // Move the unread bytes to the front: a whole packet always fits
    // from there.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void PacketReader::received(std::size_t n) {
  end_ += n;
}

// maxLen counts a trailing CR but not the LF. The limit is also checked while no LF has arrived,
// so an endless line fails early. Bytes after the LF stay buffered for next().
Result<std::optional<std::string>> PacketReader::line(std::size_t maxLen) {
  const auto* start = buf_.data() + pos_;
  const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - pos_));
  if (nl == nullptr) {
    if (end_ - pos_ > maxLen) {
      return Error::make(format("ssh: identification line longer than %d bytes", {maxLen}));
    }
    return std::optional<std::string>();
  }
  const std::size_t len = static_cast<std::size_t>(nl - start);
  if (len > maxLen) {
    return Error::make(format("ssh: identification line longer than %d bytes", {maxLen}));
  }
  std::string text(reinterpret_cast<const char*>(start), len);
  pos_ += len + 1;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return std::optional<std::string>(std::move(text));
}

Result<bool> PacketReader::next(ByteView& payload) {
  const std::size_t header = cipher_->headerSize();
  if (end_ - pos_ < header) return false;
  std::uint8_t* p = buf_.data() + pos_;
  // The length is taken once per packet: length() may decrypt the header in place, and calling it
  // again after a short read would decrypt it twice.
  if (!len_) {
    const std::uint32_t len = cipher_->length(seq_, p);
    const std::size_t block = cipher_->blockSize();
    const std::size_t aligned = cipher_->lengthAligned() ? 4 + std::size_t{len} : len;
    // At least padding_length, one payload byte and four bytes of padding.
    if (len < 6 || len > kMaxPacketLength || aligned % block != 0 ||
        4 + std::size_t{len} < header) {
      return Error::make(format("ssh: bad packet length %d", {len}));
    }
    len_ = len;
  }
  const std::uint32_t len = *len_;
  const std::size_t size = 4 + std::size_t{len};
  const std::size_t total = size + cipher_->tagSize();
  if (end_ - pos_ < total) return false;
  if (!cipher_->open(seq_, p, size, p + size)) {
    return Error::make("ssh: packet authentication failed");
  }
  const std::size_t padding = p[4];
  // At least one payload byte must remain: with len 12, padding 10 leaves one byte and padding 11
  // is refused.
  if (padding < 4 || padding + 1 >= len) {
    return Error::make(format("ssh: bad padding length %d", {padding}));
  }
  payload = ByteView(p + 5, len - 1 - padding);
  pos_ += total;
  len_.reset();
  ++seq_;
  traffic_.bytes += total;
  ++traffic_.packets;
  return true;
}

PacketWriter::PacketWriter() : cipher_(plainCipher()) {}

// With block 8, an aligned length field and a 10-byte payload, base is 15 and pad starts at 1;
// that is below the minimum of 4, so it becomes 9 and the packet is 24 bytes.
std::size_t PacketWriter::padding(std::size_t payloadSize) const {
  const std::size_t block = cipher_->blockSize();
  const std::size_t base = (cipher_->lengthAligned() ? 5 : 1) + payloadSize;
  std::size_t pad = block - base % block;
  if (pad < 4) pad += block;
  return pad;
}

bool PacketWriter::randomPadding(std::uint8_t* p, std::size_t n) {
  // Drawn from a small pool: one call to the generator serves many packets.
  if (n > padLeft_) {
    if (RAND_bytes(padPool_.data(), static_cast<int>(padPool_.size())) != 1) return false;
    padLeft_ = padPool_.size();
  }
  // Takes the front of the unused tail, so no pool byte is used twice. n must not exceed the pool
  // size.
  std::memcpy(p, padPool_.data() + padPool_.size() - padLeft_, n);
  padLeft_ -= n;
  return true;
}

Error PacketWriter::append(Buffer& out, ByteView head, ByteView body) {
  auto room = open(out, head, body.size());
  if (!body.empty()) std::memcpy(room.data(), body.data(), body.size());
  return seal(out, body.size());
}

std::span<std::uint8_t> PacketWriter::open(Buffer& out, ByteView head, std::size_t maxBody) {
  // Kept as an offset, since extending the buffer may move its storage.
  openAt_ = out.size();
  openHead_ = head.size();
  isOpen_ = true;
  // Room for the largest padding and the tag as well, so that sealing
  // does not move the buffer.
  std::uint8_t* p = out.extend(5 + head.size() + maxBody + 2 * 32 + kMaxTag);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  return {p + 5 + head.size(), maxBody};
}

Error PacketWriter::seal(Buffer& out, std::size_t bodyLen) {
  isOpen_ = false;
  const std::size_t payloadSize = openHead_ + bodyLen;
  // Sizes are checked here, not in open(). Each failure cuts `out` back to openAt_, which keeps
  // the packets sealed before this one, and leaves seq_ unchanged.
  if (payloadSize == 0 || payloadSize > kMaxPayload) {
    out.truncate(openAt_);
    return Error::make(format("ssh: cannot send a message of %d bytes", {payloadSize}));
  }
  const std::size_t pad = padding(payloadSize);
  const std::size_t len = 1 + payloadSize + pad;
  const std::size_t size = 4 + len;
  std::uint8_t* p = out.data() + openAt_;
  putUint32(p, static_cast<std::uint32_t>(len));
  p[4] = static_cast<std::uint8_t>(pad);
  if (!randomPadding(p + 5 + payloadSize, pad)) {
    out.truncate(openAt_);
    return Error::make("ssh: no random bytes for padding");
  }
  if (Error e = cipher_->seal(seq_, p, size, p + size)) {
    out.truncate(openAt_);
    return e;
  }
  const std::size_t total = size + cipher_->tagSize();
  // Gives back the room open() reserved for a longer body, more padding or a larger tag.
  out.truncate(openAt_ + total);
  ++seq_;
  traffic_.bytes += total;
  ++traffic_.packets;
  return {};
}

void PacketWriter::drop(Buffer& out) {
  // After seal() this does nothing, so a finished packet is not cut off.
  if (!isOpen_) return;
  isOpen_ = false;
  out.truncate(openAt_);
}

}  // namespace drel::ssh
