#pragma once
// The SSH connection layer (RFC 4254) and the client operations the tunnel
// needs: remote forwarding, a session channel running one command, and
// global requests whose replies the caller waits for.
//
// One reader task per connection dispatches incoming messages; every other
// operation may be called from any task. Each channel has its own flow
// control, and never more is buffered for a channel than the window we
// granted it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sdk/base/conn.h"
#include "sdk/base/error.h"
#include "sdk/base/sync.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

// "ssh: tcpip-forward request denied by peer"
const Error& errForwardDenied();

// Connections forwarded by the server for one "tcpip-forward" request.
class ForwardListener {
 public:
  virtual ~ForwardListener() = default;
  // The next forwarded connection, in order of arrival. Its reads and
  // writes carry channel data, close closes the channel, its local address
  // is the forwarded address, its remote address the originator's, and
  // setting a deadline fails. Fails once the SSH connection has ended or
  // the listener was closed.
  virtual Result<ConnPtr> accept() = 0;
  // Stops accepting and cancels the forward on the server.
  virtual Error close() = 0;
  // The bound address, with the port the server allocated.
  virtual NetAddr addr() const = 0;
};

// A "session" channel that runs one command.
class SessionChannel {
 public:
  virtual ~SessionChannel() = default;
  // The command's standard output; take it before start(). Extended data
  // (standard error) is discarded.
  virtual Result<ConnPtr> stdoutStream() = 0;
  // Sends "exec" with want-reply; a refusal is an error. Once the command
  // runs our side of the channel is closed for writing.
  virtual Error start(std::string_view command) = 0;
  virtual Error close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Asks the server to forward connections to `address` ("127.0.0.1:0").
  // A failure reply gives errForwardDenied().
  virtual Result<std::unique_ptr<ForwardListener>> listenTcp(std::string_view address) = 0;

  virtual Result<std::unique_ptr<SessionChannel>> newSession() = 0;

  // A global request with want-reply and an empty payload. Returns whether
  // the reply was a success, or an error when the connection ends before
  // the reply. Several tasks may send at once; replies are matched to
  // requests in the order sent.
  virtual Result<bool> sendRequest(std::string_view name) = 0;

  // Closes the connection and its stream; pending accepts, requests and
  // channel reads end with errors. Never calls back into the caller.
  virtual Error close() = 0;

  // Closed once the connection has ended, for whatever reason.
  virtual Signal done() const = 0;
  // Why the connection ended; absent while it runs.
  virtual Error err() const = 0;

  virtual const Transport& transport() const = 0;
};

// Starts the connection layer on an authenticated transport: the reader
// task begins, global requests from the server that want a reply get a
// failure reply, and channel opens other than forwarded connections for
// our listeners are rejected.
std::shared_ptr<Client> startClient(std::unique_ptr<Transport> transport);

}  // namespace drel::ssh
