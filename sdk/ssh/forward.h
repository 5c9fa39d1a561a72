#pragma once
// Remote forwarding: the state of one "tcpip-forward" and its listener.
//
// Hand-off. A "forwarded-tcpip" open whose connected address and port are a
// live forward's is queued, unanswered, in order of arrival. accept() takes
// the oldest, registers its channel and only then confirms it, so the peer
// sends nothing for a connection nobody has taken. Closing the listener
// refuses every open still queued; so does a full queue (resource
// shortage).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/ssh/client.h"

namespace drel::ssh {

class Connection;

struct PendingOpen {
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t maxPacket = 0;
  std::string originAddress;
  std::uint32_t originPort = 0;
};

class ForwardState {
 public:
  ForwardState(std::string address, std::uint32_t port)
      : address_(std::move(address)), port_(port) {}

  // Fixed before the state is registered; read without a lock.
  const std::string& address() const { return address_; }
  std::uint32_t port() const { return port_; }
  void setPort(std::uint32_t port) { port_ = port; }
  bool matches(std::string_view address, std::uint32_t port) const {
    return port == port_ && address == address_;
  }

  // Queues an open (reader task). 0 when queued, otherwise the reason code
  // to refuse it with.
  std::uint32_t offer(PendingOpen open, std::size_t limit);
  // The oldest queued open, waiting for one. Fails once the listener was
  // closed or the connection ended.
  Result<PendingOpen> next();
  // Stops taking opens; returns those still queued, to be refused.
  std::deque<PendingOpen> close();
  void onConnectionEnd(const Error& err);

 private:
  const std::string address_;
  std::uint32_t port_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingOpen> queue_;
  bool closed_ = false;
  Error dead_;
};

// Sends "tcpip-forward" for `address` and returns its listener.
Result<std::unique_ptr<ForwardListener>> listenForward(const std::shared_ptr<Connection>& conn,
                                                       std::string_view address);

}  // namespace drel::ssh
