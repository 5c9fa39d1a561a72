#pragma once
// The binary packet protocol (RFC 4253 section 6): framing, padding,
// sequence numbers and the protection of each direction. Neither side does
// I/O: the transport puts what it reads from the socket into the reader
// and writes out what the writer sealed. One owner each, no locking.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <drel/error.h>
#include "sdk/ssh/buffer.h"
#include "sdk/ssh/cipher.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh {

// The largest packet_length we accept or send. RFC 4253 asks for at least
// 35000; OpenSSH's limit is the same as ours.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024;
// The largest payload we send: room for padding below kMaxPacketLength.
inline constexpr std::size_t kMaxPayload = kMaxPacketLength - 64;

// What a direction has carried since its counters were last reset.
struct Traffic {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

class PacketReader {
 public:
  PacketReader();

  // Where the next bytes from the stream go (never empty), valid until
  // received(). Invalidates views handed out before.
  std::span<std::uint8_t> space();
  void received(std::size_t n);
  // Bytes received and not yet taken.
  std::size_t buffered() const { return end_ - pos_; }

  // One line of text before the packets start (the identification
  // exchange), without its CR LF; nullopt until a whole line is buffered.
  // Fails on a line longer than maxLen.
  Result<std::optional<std::string>> line(std::size_t maxLen);

  // The next packet's payload, decrypted in place in the read buffer: true
  // when a whole packet was buffered, false when more bytes are needed.
  // The view holds until the next call of space() or next().
  Result<bool> next(ByteView& payload);

  // The sequence number of the packet read last.
  std::uint32_t lastSeq() const { return seq_ - 1; }
  // The number the next packet will have.
  std::uint32_t nextSeq() const { return seq_; }
  void resetSeq() { seq_ = 0; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  const Traffic& traffic() const { return traffic_; }
  void resetTraffic() { traffic_ = {}; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // The packet_length of the packet at pos_, once its header was read (and
  // perhaps decrypted in place).
  std::optional<std::uint32_t> len_;
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  Traffic traffic_;
};

class PacketWriter {
 public:
  PacketWriter();

  // Seals one packet whose payload is head followed by body and appends it
  // to `out`.
  Error append(Buffer& out, ByteView head, ByteView body = {});

  // A packet built in place at the end of `out`: its payload starts with
  // `head`, and the span returned has room for up to maxBody bytes after
  // it. Then seal() with the number of bytes filled, or drop(). Nothing
  // else may touch `out` in between.
  std::span<std::uint8_t> open(Buffer& out, ByteView head, std::size_t maxBody);
  Error seal(Buffer& out, std::size_t bodyLen);
  void drop(Buffer& out);

  std::uint32_t nextSeq() const { return seq_; }
  void resetSeq() { seq_ = 0; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  const Traffic& traffic() const { return traffic_; }
  void resetTraffic() { traffic_ = {}; }

 private:
  std::size_t padding(std::size_t payloadSize) const;
  bool randomPadding(std::uint8_t* p, std::size_t n);

  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  Traffic traffic_;
  // The packet open in place: where it starts in `out` and its head size.
  std::size_t openAt_ = 0;
  std::size_t openHead_ = 0;
  bool isOpen_ = false;
  // Random bytes for padding; the last padLeft_ of them are unused.
  std::array<std::uint8_t, 512> padPool_{};
  std::size_t padLeft_ = 0;
};

}  // namespace drel::ssh
