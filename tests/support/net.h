#pragma once
// Blocking sockets for the test harness: servers, relays and clients that
// play the other side of a tunnel run on threads of their own. The library
// itself runs on its event loop (sdk/base/net.h); these only stand around
// it. Errors and addresses are the library's own (sdk/base/conn.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/base/conn.h"
#include "sdk/base/net.h"

namespace drel::test {

// An absent time point clears a deadline.
using Deadline = std::optional<TimePoint>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most buf.size() bytes, waiting for at least one. Returns the
  // count, or an error (errEOF at the end of the stream).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data, or fails.
  virtual Error write(std::span<const std::uint8_t> data) = 0;
  // Closes the connection; pending and later reads and writes fail.
  // Safe to call from any task, any number of times.
  virtual Error close() = 0;
  // Ends the stream towards the other side (it reads the end); reading
  // goes on.
  virtual Error closeWrite() = 0;
  virtual NetAddr localAddr() const = 0;
  virtual NetAddr remoteAddr() const = 0;
  // Deadlines for the reads and writes that begin after the call.
  virtual Error setDeadline(Deadline t) = 0;
  virtual Error setReadDeadline(Deadline t) = 0;
  virtual Error setWriteDeadline(Deadline t) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Copies from src to dst until src ends (success) or a read or write fails.
// One buffer for the whole copy. Returns the bytes copied and the error
// (absent when src reached its end).
struct CopyResult {
  std::uint64_t bytes = 0;
  Error err;
};
CopyResult copyStream(Conn& dst, Conn& src);

// A connected pair of Unix-domain sockets: one end for the library's loop
// (on `ex`), the other a blocking connection for the test's side.
std::pair<Socket, ConnPtr> socketPair(const Executor& ex);

// Dials host:port over TCP. Gives up after `timeout` (zero: no limit).
// Errors read like "dial tcp 127.0.0.1:1: connect: Connection refused".
Result<ConnPtr> dialTcp(std::string_view address, Duration timeout);
// Dials a Unix-domain stream socket.
Result<ConnPtr> dialUnix(std::string_view path, Duration timeout);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails once the listener is closed.
  virtual Result<ConnPtr> accept() = 0;
  virtual Error close() = 0;
  virtual NetAddr addr() const = 0;
};

// Listens on host:port over TCP ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<Listener>> listenTcp(std::string_view address);
// Listens on a Unix-domain socket path, which must not exist.
Result<std::unique_ptr<Listener>> listenUnix(std::string_view path);

}  // namespace drel::test
