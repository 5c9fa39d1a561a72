#pragma once
// The message-level view of an established SSH transport (RFC 4253): what
// the connection layer needs from the layers below it. Key re-exchange,
// IGNORE, DEBUG and UNIMPLEMENTED messages are handled inside; the
// connection layer sees only its own messages.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/base/error.h"

namespace drel::ssh {

// The algorithms in use in each direction, for tests and diagnostics.
struct Algorithms {
  std::string kex;
  std::string hostKey;
  std::string cipherClientToServer;
  std::string cipherServerToClient;
  std::string macClientToServer;  // empty for AEAD ciphers
  std::string macServerToClient;
  bool strictKex = false;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one message (its first byte is the message number). Safe to call
  // from any task; each message goes out whole, in the order of the calls.
  // Waits while a key re-exchange is in progress; the exchange needs the
  // reading task, so that task must never wait for a writer. A message
  // the reading task itself sends during a re-exchange is queued and goes
  // out right after it.
  virtual Error writePacket(std::span<const std::uint8_t> payload) = 0;

  // Receives the next message for the layer above into `payload`, reusing
  // its storage. Only one task reads. Fails once the stream has ended or a
  // protocol error occurred; every later call fails the same way.
  virtual Error readPacket(std::vector<std::uint8_t>& payload) = 0;

  // Closes the stream; waiting reads and writes fail. Any task, any number
  // of times. Never calls back into the caller.
  virtual Error close() = 0;

  virtual NetAddr localAddr() const = 0;
  virtual NetAddr remoteAddr() const = 0;
  virtual std::string serverVersion() const = 0;
  virtual Algorithms algorithms() const = 0;
};

}  // namespace drel::ssh
