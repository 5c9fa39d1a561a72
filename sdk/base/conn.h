#pragma once
// A connected byte stream on the event loop: SSH channels, in-memory pipes
// and the wrappers around them look like this to the code above them.
// Every operation runs on the stream's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sdk/base/error.h"
#include "sdk/base/loop.h"

namespace drel {

// A network address as text, with the network it belongs to.
struct NetAddr {
  std::string network;  // "tcp", "unix", "pipe", ...
  std::string address;  // "127.0.0.1:8080", "/run/app.sock", ...
};

// The end of a stream: reads return it once everything has been read.
const Error& errEOF();  // "EOF"
// An I/O deadline passed (kind timeout).
const Error& errTimeout();  // "i/o timeout"
// An operation on a connection that was closed locally (kind closed).
const Error& errConnClosed();  // "use of closed network connection"

// An absent time point clears a deadline.
using Deadline = std::optional<TimePoint>;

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
  // Deadlines for reads and writes, also those already waiting.
  virtual Error setDeadline(Deadline t) = 0;
  virtual Error setReadDeadline(Deadline t) = 0;
  virtual Error setWriteDeadline(Deadline t) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// A connection in front of another: every call goes to the inner one
// unless a subclass changes it.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}

  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return inner_->read(buf);
  }
  Awaitable<Error> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  Error close() override { return inner_->close(); }
  NetAddr localAddr() const override { return inner_->localAddr(); }
  NetAddr remoteAddr() const override { return inner_->remoteAddr(); }
  Error setDeadline(Deadline t) override { return inner_->setDeadline(t); }
  Error setReadDeadline(Deadline t) override { return inner_->setReadDeadline(t); }
  Error setWriteDeadline(Deadline t) override { return inner_->setWriteDeadline(t); }

  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
};

// Copies from src to dst until src ends (success) or a read or write fails.
// Returns the bytes copied and the error (absent when src reached its end).
struct CopyResult {
  std::uint64_t bytes = 0;
  Error err;
};
Awaitable<CopyResult> copyStream(Conn& dst, Conn& src);

// A synchronous in-memory pipe: two connected stream ends. A write returns
// only when the other end has read all of it; there is no buffer. Closing
// one end makes reads at the other report the end of the stream and
// writes there fail. Both ends honour deadlines, also for reads and writes
// that are already waiting.
std::pair<ConnPtr, ConnPtr> memPipe(const Executor& ex);

// "io: read/write on closed pipe": an operation on an end that was closed.
const Error& errClosedPipe();

}  // namespace drel
