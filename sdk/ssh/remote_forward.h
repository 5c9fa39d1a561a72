#pragma once
// Remote forwarding (RFC 4254 section 7): the state of one "tcpip-forward"
// and its listener.
//
// Hand-off. A "forwarded-tcpip" open whose connected address and port are a
// live forward's is queued, unanswered, in order of arrival. accept() takes
// the oldest, registers its channel and only then confirms it, so the peer
// sends nothing for a connection nobody has taken. Closing the listener
// refuses every open still queued; so does a full queue (resource
// shortage).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <drel/error.h>
#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

class Mux;

struct PendingOpen {
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t maxPacket = 0;
  std::string originAddress;
  std::uint32_t originPort = 0;
};

class ForwardState {
 public:
  ForwardState(const Executor& ex, std::string address, std::uint32_t port)
      : address_(std::move(address)), port_(port), changed_(ex) {}

  const std::string& address() const { return address_; }
  std::uint32_t port() const { return port_; }
  void setPort(std::uint32_t port) { port_ = port; }
  bool matches(std::string_view address, std::uint32_t port) const {
    return port == port_ && address == address_;
  }
  std::size_t queued() const { return queue_.size(); }

  // Queues an open (dispatch). 0 when queued, otherwise the reason code to
  // refuse it with.
  std::uint32_t offer(PendingOpen open, std::size_t limit);
  // The oldest queued open, waiting for one. Fails once the listener was
  // closed or the connection ended.
  Awaitable<Result<PendingOpen>> next();
  // Stops taking opens; returns those still queued, to be refused.
  std::deque<PendingOpen> close();
  void onConnectionEnd(const Error& err);

 private:
  const std::string address_;
  std::uint32_t port_;
  Notifier changed_;
  std::deque<PendingOpen> queue_;
  bool closed_ = false;
  Error dead_;
};

// A forwarded connection as accept() hands it out.
struct Forwarded {
  std::shared_ptr<Channel> channel;
  NetAddr local;   // the forwarded address, with the port the server allocated
  NetAddr remote;  // the originator's address from the open
};

// "ssh: tcpip-forward request denied by peer"
const Error& errForwardDenied();

// Connections forwarded by the server for one "tcpip-forward" request.
class ForwardListener {
 public:
  ForwardListener(std::shared_ptr<Mux> mux, std::shared_ptr<ForwardState> state);
  ~ForwardListener();
  ForwardListener(const ForwardListener&) = delete;
  ForwardListener& operator=(const ForwardListener&) = delete;

  // The next forwarded connection, in order of arrival, its channel
  // confirmed. Fails once the connection has ended or the listener was
  // closed.
  Awaitable<Result<Forwarded>> accept();
  // Stops accepting and cancels the forward on the server.
  Error close();
  // The bound address, with the port the server allocated.
  NetAddr addr() const;

 private:
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<ForwardState> state_;
  bool closed_ = false;
};

// Sends "tcpip-forward" for `address` ("127.0.0.1:0") and returns its
// listener. A failure reply gives errForwardDenied().
Awaitable<Result<std::unique_ptr<ForwardListener>>> listenForward(std::shared_ptr<Mux> mux,
                                                                  std::string address);

}  // namespace drel::ssh
