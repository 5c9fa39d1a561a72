#pragma once
// Internal declarations shared by the tunnel's source files and its tests.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/api.h"
#include "sdk/drel.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/transport.h"

namespace drel {

using namespace std::chrono_literals;

// The control plane used when Options::ServerURL is empty.
extern const char* const defaultServerURL;

// Time settings of a tunnel. The defaults are the product's; tests shorten
// them.
struct TunnelTuning {
  Duration keepAliveInterval = 5s;  // keepalive period
  Duration keepAliveTimeout = 15s;  // keepalive liveness window
  Duration backoffUnit = 1s;        // initial back-off base and smallest delay
  Duration nodeDialTimeout = 10s;   // TCP connect to the node
  Duration handshakeTimeout = 10s;  // SSH handshake deadline
  Duration eventsWait = 1s;         // wait for the node event reader at the end
  Duration drainWait = 1s;          // last keepalive exchange of a graceful close
  Duration localDialTimeout = 10s;  // connect to the local service
  HTTPClientSettings http;
  // The session pipes each public connection to the local address on a
  // task of its own instead of handing it to Accept (Forward does): one
  // wake-up less per connection.
  bool pipeInSession = false;
  // Narrows the SSH algorithms (tests); empty lists keep the defaults.
  std::function<void(ssh::ClientConfig&)> sshConfig;
  // Learns the node-side address of every remote forward (tests connect
  // there as the public client would).
  std::function<void(const NetAddr&)> onForward;
};

Result<std::shared_ptr<Tunnel>> listen(const Scope& scope, std::string_view forwardsTo,
                                       Options options, const TunnelTuning& tuning = {});
Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning);

// The delay before the next attempt: uniformly random in [unit, unit +
// base), at most 15 units, unless a ServerError asks for longer.
Duration retryDelay(Duration base, const Error& err, Duration unit = 1s);

// "drel: keepalive timeout"
const Error& errKeepaliveTimeout();

// The request name OpenSSH clients send as their keepalive.
inline constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";

// Connects to the edge node named by the answer: TCP, then the SSH
// handshake with password authentication and the pinned host keys.
Result<std::unique_ptr<ssh::Transport>> dial(const Scope& scope, const connectResponse& answer,
                                             const TunnelTuning& tuning);

// Sends a keepalive every `interval` until `dead` closes; reports a missing
// reply within `window` of the cycle's start, or a failed request, through
// `fail`.
void keepAlive(std::shared_ptr<ssh::Client> client, Duration interval, Duration window, Signal dead,
               std::function<void(Error)> fail);

// A forwarded connection whose close runs `release` once.
ConnPtr trackedConn(ConnPtr conn, std::function<void()> release);
// Puts an in-memory pipe between conn and its user: the user's end honours
// deadlines and reports conn's addresses.
ConnPtr bridge(ConnPtr conn);

// One line of the node's event stream.
struct nodeEvent {
  std::string Type;
  std::string Reason;
  std::int64_t ExpiresIn = 0;

  Error decode(std::string_view line);
};

// Reads the node's event lines from `out` until the stream ends, a line is
// too long or a "terminate" line was handed to `fail`.
void readNodeEvents(Conn& out, const std::function<void(Error)>& fail,
                    const std::function<void(Event)>& emit);

// Test access to a tunnel's internals.
struct TunnelTestPeer {
  static const std::string& sessionID(const Tunnel& t) { return t.sessionID; }
  static const Error& lastErr(const Tunnel& t) { return t.lastErr; }
  static Signal done(const Tunnel& t) { return t.done; }
  static const Error& err(const Tunnel& t) { return t.err; }
};

}  // namespace drel
