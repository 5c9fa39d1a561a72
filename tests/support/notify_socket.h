#pragma once
// A stand-in for the service manager's notification socket: a datagram
// socket bound to a file in a temporary directory or to an abstract name.
// Its address goes into $NOTIFY_SOCKET of the program under test.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <drel/error.h>
#include "tests/support/tempdir.h"

namespace drel::test {

class NotifySocket {
 public:
  enum class Kind { path, abstract };
  static Result<std::unique_ptr<NotifySocket>> open(Kind kind);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for $NOTIFY_SOCKET: the path, or "@" and the abstract name.
  const std::string& address() const { return address_; }
  // The next message, waiting at most `limit`; empty when none came.
  std::string receive(std::chrono::milliseconds limit);
  // Every message that is waiting now.
  std::vector<std::string> pending();

 private:
  NotifySocket() = default;
  int fd_ = -1;
  TempDir dir_;
  std::string address_;
};

}  // namespace drel::test
