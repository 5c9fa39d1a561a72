#pragma once
// TCP and Unix-domain sockets as stream connections, with connect
// time-outs, cancellation and deadlines. Every TCP connection made or
// accepted here has TCP_NODELAY set: request and answer traffic must not
// wait for Nagle's algorithm.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/conn.h"
#include "sdk/base/scope.h"

namespace drel {

// Splits "host:port" or "[v6]:port". Fails on a missing port or a
// malformed bracket.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Joins host and port, putting an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// Dials host:port over TCP. Gives up after `timeout` (zero: no limit) or
// when the scope ends (nullptr: never). Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
Result<ConnPtr> dialTcp(std::string_view address, Duration timeout, const Scope* scope = nullptr);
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

}  // namespace drel
