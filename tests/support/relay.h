#pragma once
// A TCP relay on 127.0.0.1 with a port of its own: every connection it
// accepts is joined to a connection to the target, bytes copied both ways
// until either side ends. The demo stack puts one in front of the port
// that sshd opens for a tunnel, so the public URL it hands out is fixed
// before that port exists.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <drel/error.h>
#include "tests/support/net.h"

namespace drel::test {

class Relay {
 public:
  // `target` names "host:port" when a connection arrives; an empty answer
  // (nothing to relay to yet) closes the connection.
  static Result<std::unique_ptr<Relay>> start(std::function<std::string()> target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // Closes the listener and every relayed connection, and waits for the
  // relaying tasks to end. Idempotent.
  void stop();

 private:
  Relay() = default;
  void acceptLoop();
  void relay(ConnPtr in);
  bool track(const ConnPtr& c);
  void untrack(const ConnPtr& c);

  std::function<std::string()> target_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  int port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<ConnPtr> open_;
  int active_ = 0;  // relay tasks still running
  std::condition_variable idle_;
};

}  // namespace drel::test
