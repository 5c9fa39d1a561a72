#pragma once
// The binary packet protocol on a stream (RFC 4253 section 6): framing,
// padding, sequence numbers and the protection of each direction. One
// reader and one writer; neither is safe for concurrent use by itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/base/conn.h"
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
  explicit PacketReader(Conn& conn);

  // One line of text before the packets start (the identification
  // exchange), without its CR LF. Fails on a line longer than maxLen.
  Result<std::string> readLine(std::size_t maxLen);

  // The next packet's payload into `payload` (its storage is reused).
  Error read(Bytes& payload);
  // The next packet's payload, decrypted in place in the read buffer: the
  // view holds until the next call of read().
  Error read(ByteView& payload);

  // The sequence number of the packet read last.
  std::uint32_t lastSeq() const { return seq_ - 1; }
  // The number the next packet will have.
  std::uint32_t nextSeq() const { return seq_; }
  void resetSeq() { seq_ = 0; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  const Traffic& traffic() const { return traffic_; }
  void resetTraffic() { traffic_ = {}; }
  // Called on the reading task each time a read must go to the stream
  // (and may wait there), before it does.
  void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }

 private:
  // Makes at least n bytes available from pos_ on.
  Error fill(std::size_t n);

  Conn& conn_;
  std::function<void()> beforeRead_;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  Traffic traffic_;
};

class PacketWriter {
 public:
  explicit PacketWriter(Conn& conn);

  // Sends one packet with this payload.
  Error write(ByteView payload);
  // Sends one packet whose payload is head followed by body.
  Error write(ByteView head, ByteView body);
  // Sends bytes as they are (the identification line).
  Error writeRaw(ByteView data);

  std::uint32_t nextSeq() const { return seq_; }
  void resetSeq() { seq_ = 0; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  const Traffic& traffic() const { return traffic_; }
  void resetTraffic() { traffic_ = {}; }

 private:
  Conn& conn_;
  Bytes out_;
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  Traffic traffic_;
};

}  // namespace drel::ssh
