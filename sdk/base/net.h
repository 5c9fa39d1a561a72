#pragma once
// Sockets on the event loop: name lookup, and dialling TCP and Unix-domain
// services with a time limit. Every TCP socket made here has TCP_NODELAY
// set: request and answer traffic must not wait for Nagle's algorithm.
// Cancelling the dialling coroutine abandons a dial at once.
//
// Name lookup runs on the C library's asynchronous resolver
// (getaddrinfo_a), whose threads belong to the C library: a lookup that is
// abandoned (time limit, cancellation) lets its waiter go at once and is
// dropped when it comes back. An address given as numbers needs none.

#include <asio/generic/stream_protocol.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/base/loop.h"

namespace drel {

// The socket of every stream the library dials: TCP or Unix-domain.
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

// Splits "host:port" or "[v6]:port". Fails on a missing port or a
// malformed bracket.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Joins host and port, putting an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// The addresses of host:port for stream sockets, from the C library's
// resolver (dialTcp takes an address given as numbers as it is, without
// this). Errors read "lookup <host>: <reason>"; a cancelled waiter gets
// ErrCanceled().
Awaitable<Result<std::vector<Endpoint>>> lookup(std::string host, std::string port);

// Dials host:port over TCP: the lookup and then each address in turn, all
// within `timeout` (zero: no limit). Errors read like "dial tcp
// 127.0.0.1:1: connect: Connection refused" and wrap the cause ("i/o
// timeout", "context canceled", ...).
Awaitable<Result<Socket>> dialTcp(std::string_view address, Duration timeout);
// Dials a Unix-domain stream socket.
Awaitable<Result<Socket>> dialUnix(std::string_view path, Duration timeout);

// The socket's own and its peer's address ("tcp" with host:port, or
// "unix" with the path).
NetAddr localAddrOf(Socket& s);
NetAddr remoteAddrOf(Socket& s);

// The text of an errno value.
std::string sysText(int err);

}  // namespace drel
