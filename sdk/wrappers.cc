// Connection wrappers: a tracked connection tells the session when it is
// closed; a bridged one puts an in-memory pipe in front of a forwarded
// connection so that its user gets deadlines.

#include "sdk/base/pipe.h"
#include "sdk/base/task.h"
#include "sdk/tunnel_internal.h"

namespace drel {

namespace {

class TrackedConn final : public Conn {
 public:
  TrackedConn(ConnPtr c, std::function<void()> release)
      : c_(std::move(c)), release_(std::move(release)) {}

  Result<std::size_t> read(std::span<std::uint8_t> b) override { return c_->read(b); }
  Error write(std::span<const std::uint8_t> d) override { return c_->write(d); }
  Error close() override {
    Error e = c_->close();
    once_.call([this] { release_(); });
    return e;
  }
  NetAddr localAddr() const override { return c_->localAddr(); }
  NetAddr remoteAddr() const override { return c_->remoteAddr(); }
  Error setDeadline(Deadline t) override { return c_->setDeadline(t); }
  Error setReadDeadline(Deadline t) override { return c_->setReadDeadline(t); }
  Error setWriteDeadline(Deadline t) override { return c_->setWriteDeadline(t); }

 private:
  ConnPtr c_;
  Once once_;
  std::function<void()> release_;
};

class BridgedConn final : public Conn {
 public:
  BridgedConn(ConnPtr end, NetAddr local, NetAddr remote)
      : end_(std::move(end)), local_(std::move(local)), remote_(std::move(remote)) {}

  Result<std::size_t> read(std::span<std::uint8_t> b) override { return end_->read(b); }
  Error write(std::span<const std::uint8_t> d) override { return end_->write(d); }
  Error close() override { return end_->close(); }
  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  Error setDeadline(Deadline t) override { return end_->setDeadline(t); }
  Error setReadDeadline(Deadline t) override { return end_->setReadDeadline(t); }
  Error setWriteDeadline(Deadline t) override { return end_->setWriteDeadline(t); }

 private:
  ConnPtr end_;
  NetAddr local_;
  NetAddr remote_;
};

}  // namespace

ConnPtr trackedConn(ConnPtr conn, std::function<void()> release) {
  return std::make_shared<TrackedConn>(std::move(conn), std::move(release));
}

ConnPtr bridge(ConnPtr conn) {
  auto [a, b] = memPipe();
  const bool started = go([conn, b = b] {
                         copyStream(*b, *conn);
                         b->close();
                       }) &&
                       go([conn, b = b] {
                         copyStream(*conn, *b);
                         conn->close();
                       });
  if (!started) {
    // Both ends closed: the user reads the end of the stream at once.
    conn->close();
    b->close();
  }
  return std::make_shared<BridgedConn>(a, conn->localAddr(), conn->remoteAddr());
}

}  // namespace drel
