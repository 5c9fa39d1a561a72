#pragma once
// The client operations the tunnel needs, over one authenticated
// connection: remote forwarding, a session channel running one command,
// and global requests whose replies the caller waits for.
//
// run() serves the connection (reads and writes) until it ends; every
// other operation is called while it runs, on the same executor. Each
// channel has its own flow control, and never more is buffered for a
// channel than the window we granted it.

#include <cstdint>
#include <memory>
#include <string>

#include <drel/error.h>
#include "sdk/base/loop.h"
#include "sdk/ssh/channel.h"
#include "sdk/ssh/mux.h"
#include "sdk/ssh/remote_forward.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport, MuxLimits limits = {});
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Serves the connection until it ends; returns why. Incoming global
  // requests that want a reply get a failure reply, and channel opens
  // other than forwarded connections for our listeners are refused.
  Awaitable<Error> run();

  // Asks the server to forward connections to `address` ("127.0.0.1:0").
  // A failure reply gives errForwardDenied().
  Awaitable<Result<std::unique_ptr<ForwardListener>>> listenTcp(std::string address);
  // A session channel, confirmed (command.h starts its command).
  Awaitable<Result<std::shared_ptr<Channel>>> openSession();
  // A global request with want-reply and an empty payload. Returns whether
  // the reply was a success, or an error when the connection ends before
  // the reply. Replies are matched to requests in the order sent.
  Awaitable<Result<bool>> sendRequest(std::string name);

  // Closes the connection and its socket; pending accepts, requests and
  // channel reads end with errors.
  void close();
  bool closed() const { return mux_->dead(); }
  // Why the connection ended; absent while it runs.
  const Error& err() const { return mux_->err(); }
  // Set once the connection has ended.
  const Signal& done() const { return mux_->done(); }

  const Transport& transport() const { return mux_->transport(); }
  Mux& mux() { return *mux_; }

 private:
  std::shared_ptr<Mux> mux_;
};

}  // namespace drel::ssh
