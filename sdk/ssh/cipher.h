#pragma once
// Packet protection for one direction of the binary packet protocol
// (RFC 4253 section 6): the ciphers and MACs we implement, each with
// libcrypto contexts that live as long as the keys. Sealing or opening a
// packet with an AEAD cipher allocates nothing; restarting an HMAC context
// for the next packet still allocates inside libcrypto 3.0.
//
// A packet is laid out as uint32 packet_length, byte padding_length,
// payload, padding, then the tag (MAC or AEAD tag) after it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <drel/error.h>
#include "sdk/ssh/wire.h"

namespace drel::ssh {

// Keys of one direction, wiped when they go away.
struct DirectionKeys {
  Bytes iv;
  Bytes key;
  Bytes macKey;
  DirectionKeys() = default;
  DirectionKeys(const DirectionKeys&) = delete;
  DirectionKeys& operator=(const DirectionKeys&) = delete;
  DirectionKeys(DirectionKeys&&) = default;
  DirectionKeys& operator=(DirectionKeys&&) = default;
  ~DirectionKeys();
};

struct KeySizes {
  std::size_t iv = 0;
  std::size_t key = 0;
  std::size_t macKey = 0;
};

// What a cipher (and, for the CTR ciphers, its MAC) needs. The names must
// be ones we implement.
KeySizes keySizes(std::string_view cipher, std::string_view mac);

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Padding makes a multiple of this many bytes: of the whole packet when
  // lengthAligned(), else of everything after the length field.
  virtual std::size_t blockSize() const = 0;
  virtual bool lengthAligned() const = 0;
  // Bytes to read before the length is known (4, or a cipher block when
  // the length is encrypted with the rest).
  virtual std::size_t headerSize() const = 0;
  virtual std::size_t tagSize() const = 0;

  // The packet_length of the packet starting at `header` (headerSize()
  // bytes). May decrypt the header in place; open() knows.
  virtual std::uint32_t length(std::uint32_t seq, std::uint8_t* header) = 0;
  // Checks the tag and decrypts packet[0, size) in place. False when the
  // tag does not match.
  virtual bool open(std::uint32_t seq, std::uint8_t* packet, std::size_t size,
                    const std::uint8_t* tag) = 0;
  // Encrypts packet[0, size) in place and writes the tag.
  virtual Error seal(std::uint32_t seq, std::uint8_t* packet, std::size_t size,
                     std::uint8_t* tag) = 0;
};

// The protection before the first key exchange: none.
std::unique_ptr<PacketCipher> plainCipher();

// A cipher (with its MAC when it is not an AEAD cipher) keyed for sealing
// or for opening.
Result<std::unique_ptr<PacketCipher>> newCipher(std::string_view cipher, std::string_view mac,
                                                const DirectionKeys& keys, bool sealing);

}  // namespace drel::ssh
