#pragma once
// A connected byte stream on the event loop: what the node's event stream
// (an SSH channel) looks like to the code that reads it. Every operation
// runs on the stream's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <drel/error.h>
#include "sdk/base/loop.h"

namespace drel {

// A network address as text, with the network it belongs to.
struct NetAddr {
  std::string network;  // "tcp", "unix", ...
  std::string address;  // "127.0.0.1:8080", "/run/app.sock", ...
};

// The end of a stream: reads return it once everything has been read.
const Error& errEOF();  // "EOF"
// An operation on a connection that was closed locally (kind closed).
const Error& errConnClosed();  // "use of closed network connection"

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most buf.size() bytes, waiting for at least one. Returns the
  // count, or an error (errEOF at the end of the stream). One read at a
  // time.
  virtual Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data, or fails. One write at a time.
  virtual Awaitable<Error> write(std::span<const std::uint8_t> data) = 0;
  // Closes the connection; pending and later reads and writes fail. Any
  // number of times.
  virtual Error close() = 0;
  virtual NetAddr localAddr() const = 0;
  virtual NetAddr remoteAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace drel
