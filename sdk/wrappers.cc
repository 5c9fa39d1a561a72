// Connection wrappers: a tracked connection tells the session when it is
// closed; a bridged one puts an in-memory pipe in front of a forwarded
// connection so that its user gets deadlines.

#include "sdk/base/pipe.h"
#include "sdk/base/task.h"
#include "sdk/tunnel_internal.h"

namespace drel {

namespace {

class TrackedConn final : public ConnWrapper {
 public:
  TrackedConn(ConnPtr c, std::function<void()> release)
      : ConnWrapper(std::move(c)), release_(std::move(release)) {}

  Error close() override {
    Error e = inner()->close();
    once_.call([this] { release_(); });
    return e;
  }

 private:
  Once once_;
  std::function<void()> release_;
};

// The user's end of the pipe, with the forwarded connection's addresses.
class BridgedConn final : public ConnWrapper {
 public:
  BridgedConn(ConnPtr end, NetAddr local, NetAddr remote)
      : ConnWrapper(std::move(end)), local_(std::move(local)), remote_(std::move(remote)) {}

  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }

 private:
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
