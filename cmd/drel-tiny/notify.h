#pragma once
// The service manager's notification protocol: a program that systemd
// starts with Type=notify tells it over the datagram socket named in
// $NOTIFY_SOCKET when it is ready, what it is doing, and that it is
// stopping. A tunnel is ready once it is first connected; its status line
// is the printer's line for the last connection event, with the open
// connections and the reconnects so far after it:
//   Forwarding https://x.drel.dev -> 127.0.0.1:8080 (3 connections open, 1 reconnect)

#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <string_view>

#include "cmd/drel-tiny/beside.h"
#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// A socket that sends to the service manager's notification socket.
// send() may be called from any thread.
class ServiceNotifier {
 public:
  // For the address in $NOTIFY_SOCKET: a file system path, or an abstract
  // name written with a leading "@". Null when the address is empty, of
  // another kind, or too long, or when no socket could be made.
  static std::unique_ptr<ServiceNotifier> open(std::string_view address);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends one message of NAME=value lines. Never blocks: false when the
  // message could not go out at once.
  bool send(std::string_view message) const;

 private:
  ServiceNotifier(int fd, const sockaddr_un& addr, socklen_t addrLen);

  int fd_;
  sockaddr_un addr_;
  socklen_t addrLen_;
};

// `forward` that keeps the service manager informed, when $NOTIFY_SOCKET
// names a socket: READY=1 with the first "connected" event, STATUS=<line>
// on "connected", "reconnected" and "reconnecting", and again when the
// counts change, at most once every `countsEvery`; STOPPING=1 once the
// tunnel has ended. Every event still reaches the record's own callback
// first. The counts are those of `stats`, the tunnel's. Without
// $NOTIFY_SOCKET, `forward` itself.
ForwardFn notifyingForward(ForwardFn forward, const Getenv& getenv,
                           std::shared_ptr<const TunnelStats> stats,
                           Duration countsEvery = std::chrono::seconds(1));

}  // namespace drel::cli
