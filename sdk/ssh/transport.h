#pragma once
// The message-level view of an established SSH transport (RFC 4253): what
// the connection layer needs from the layers below it. Key re-exchange,
// IGNORE, DEBUG and UNIMPLEMENTED messages are handled inside; the
// connection layer sees only its own messages.

#include <cstdint>
#include <functional>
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
  // The same for a message whose bytes are head followed by body, without
  // joining them first where the transport can.
  virtual Error writePacketParts(std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> joined(head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    return writePacket(joined);
  }

  // Receives the next message for the layer above into `payload`, reusing
  // its storage. Only one task reads. Fails once the stream has ended or a
  // protocol error occurred; every later call fails the same way.
  virtual Error readPacket(std::vector<std::uint8_t>& payload) = 0;
  // The same, as a view that holds until the next read; transports that
  // decrypt in place hand out their own buffer.
  virtual Error readPacketView(std::span<const std::uint8_t>& payload) {
    if (Error e = readPacket(viewStorage_)) return e;
    payload = viewStorage_;
    return {};
  }

  // Asks the transport to call `hook` on the reading task before each read
  // of the stream that may wait, so that the reader can batch work until
  // then. False when the transport does not: the reader then does that
  // work after every message.
  virtual bool setBeforeRead(std::function<void()> hook) {
    (void)hook;
    return false;
  }

  // Closes the stream; waiting reads and writes fail. Any task, any number
  // of times. Never calls back into the caller.
  virtual Error close() = 0;

  virtual NetAddr localAddr() const = 0;
  virtual NetAddr remoteAddr() const = 0;
  virtual std::string serverVersion() const = 0;
  virtual Algorithms algorithms() const = 0;

 private:
  std::vector<std::uint8_t> viewStorage_;
};

}  // namespace drel::ssh
