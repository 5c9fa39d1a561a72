#pragma once
// One tunnel's state, in one place: the caller's options, what the
// supervisor keeps between sessions, the hand-over of forwarded
// connections, and the signals that tell the caller where it stands.
//
// A tunnel lives on one executor: the supervisor, its sessions and every
// connection they carry are coroutines there, so nothing here is locked.
// listen() starts it; supervisor.cc runs it; session.cc is one attempt to
// be online.

#include <asio/experimental/channel.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/api.h"
#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/drel.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/mux.h"

namespace drel {

using namespace std::chrono_literals;

// The control plane used when Options::ServerURL is empty.
extern const char* const defaultServerURL;

// Time settings and limits of a tunnel. The defaults are the product's;
// tests shorten them.
struct TunnelTuning {
  Duration keepAliveInterval = 5s;    // keepalive period
  Duration keepAliveTimeout = 15s;    // keepalive liveness window
  Duration backoffUnit = 1s;          // initial back-off base and smallest delay
  Duration nodeDialTimeout = 10s;     // TCP connect to the node, its name lookup included
  Duration handshakeTimeout = 10s;    // SSH handshake deadline
  Duration eventsWait = 1s;           // wait for the node event reader at the end
  Duration drainWait = 1s;            // last keepalive exchange of a graceful close
  Duration localDialTimeout = 10s;    // connect to the local service
  Duration channelOpenTimeout = 10s;  // the node confirms the event channel
  Duration execTimeout = 10s;         // the node answers the "events" command
  HTTPClientSettings http;
  ssh::MuxLimits ssh;
  // The session pipes each public connection to the local address itself
  // instead of handing it to Accept (Forward does).
  bool pipeInSession = false;
  // Narrows the SSH algorithms (tests); empty lists keep the defaults.
  std::function<void(ssh::ClientConfig&)> sshConfig;
  // Learns the node-side address of every remote forward (tests connect
  // there as the public client would).
  std::function<void(const NetAddr&)> onForward;
};

class Tunnel {
 public:
  Tunnel(const Executor& ex, Options o, std::string forwardsTo, TunnelTuning tuning);

  // The next forwarded connection; the caller owns and must close it.
  // ErrClosed once the tunnel was closed; the error that ended the tunnel
  // after a permanent failure.
  Awaitable<Result<ConnPtr>> Accept();
  // Closes the tunnel gracefully; returns at once. Any number of times,
  // from any thread.
  Error Close();
  // The current public URL.
  std::string URL() const { return url; }
  // The public address as a network address.
  NetAddr Addr() const { return {o.Protocol, url}; }
  // Waits until the supervisor has ended, and with it everything the
  // tunnel started.
  Awaitable<void> wait();

  // Delivers an event to Options::OnEvent, one at a time.
  void emit(Event ev);
  // Records the final error once, sets `done` and ends the supervisor's
  // scope.
  void finish(Error e);
  // A start-up failure with the last attempt's error added.
  Error startError(Error e);

  // Set by listen, then fixed.
  const Executor ex;
  const Options o;
  const std::string forwardsTo;
  const TunnelTuning tuning;
  std::shared_ptr<HTTPClient> hc;
  CancelFn cancel;  // ends the supervisor's scope
  Scope closeCtx = Scope::root();
  CancelFn closeFn;
  // Forwarded connections on their way to Accept; no buffer: each
  // hand-over waits for a taker.
  asio::experimental::channel<void(asio::error_code, ConnPtr)> conns;
  std::string url;
  Signal ready;    // the tunnel came up for the first time
  Signal done;     // the supervisor has finished for good
  Signal stopped;  // the supervisor's coroutine has returned

  // The supervisor's own.
  bool finished = false;
  Error err;
  Error lastErr;
  bool everUp = false;
  std::string sessionID;
  bool bannerShown = false;
};

// Checks the options, starts the supervisor and waits until the tunnel is
// up, has failed for good, or ConnectTimeout passed. On failure the
// supervisor has ended.
Awaitable<Result<std::shared_ptr<Tunnel>>> listen(Scope scope, std::string forwardsTo,
                                                  Options options, TunnelTuning tuning = {});

}  // namespace drel
