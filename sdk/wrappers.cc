// Connection wrappers: a tracked connection tells the session when it is
// closed; a bridged one puts an in-memory pipe in front of a forwarded
// connection so that its user gets deadlines.

#include "sdk/wrappers.h"

namespace drel {

namespace {

class TrackedConn final : public ConnWrapper {
 public:
  TrackedConn(ConnPtr c, std::function<void()> release)
      : ConnWrapper(std::move(c)), release_(std::move(release)) {}

  ~TrackedConn() override { close(); }

  Error close() override {
    Error e = inner()->close();
    if (release_) std::exchange(release_, nullptr)();
    return e;
  }

 private:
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

namespace {

Awaitable<void> copyThenClose(ConnPtr dst, ConnPtr src, ConnPtr toClose) {
  co_await copyStream(*dst, *src);
  toClose->close();
}

}  // namespace

ConnPtr bridge(ConnPtr conn, TaskGroup& tasks) {
  auto [a, b] = memPipe(tasks.executor());
  tasks.spawn(copyThenClose(b, conn, b));
  tasks.spawn(copyThenClose(conn, b, conn));
  return std::make_shared<BridgedConn>(a, conn->localAddr(), conn->remoteAddr());
}

}  // namespace drel
