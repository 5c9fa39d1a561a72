#pragma once
// drel: the tunnel client library.
//
// One entry point, Forward: it asks the control plane for a tunnel, keeps
// an SSH session to the edge node alive (reconnecting with back-off and
// resuming the same tunnel session) and pipes every public connection to a
// local TCP or Unix-domain service. What happens is reported through
// Options::OnEvent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/base/error.h"
#include "sdk/base/scope.h"
#include "sdk/base/text.h"

namespace drel {

// Trust settings of the control-plane HTTPS client.
struct TLSSettings {
  // PEM text of the root certificates to trust. Empty: the system's trust
  // store.
  std::string rootCAs;
};

// The kind of an event.
using EventType = std::string;

inline constexpr std::string_view EventBanner = "banner";
inline constexpr std::string_view EventConnected = "connected";
inline constexpr std::string_view EventReconnected = "reconnected";
inline constexpr std::string_view EventReconnecting = "reconnecting";
inline constexpr std::string_view EventTerminated = "terminated";
inline constexpr std::string_view EventLocalError = "local_error";
inline constexpr std::string_view EventSessionExpiring = "session_expiring";
// Not emitted by the library: the front end reports the final error so.
inline constexpr std::string_view EventError = "error";

// One report. Fields an event type does not set stay empty or zero.
struct Event {
  EventType Type;
  std::string URL;        // the tunnel's public URL
  std::string Message;    // text from the service (banner, termination)
  std::string Reason;     // the service's reason code of a termination
  Error Err;              // the error that caused the event
  Duration RetryIn{0};    // delay before the next connection attempt
  Duration ExpiresIn{0};  // time left until the service ends the session
};

// What a caller asks for. Forward takes a copy and fills in defaults.
struct Options {
  std::string APIKey;    // empty: DREL_API_KEY
  std::string Protocol;  // "http" or "tcp"
  std::string Location;
  std::string Subdomain;
  std::string Domain;
  std::string Port;  // reserved port or its alias
  std::int64_t ProxyProtocol = 0;
  std::vector<std::string> CIDRAllow;
  std::vector<std::string> CIDRDeny;
  std::string ServerURL;                         // empty: the build's default control plane
  std::shared_ptr<const TLSSettings> TLSConfig;  // absent: the system's defaults
  std::string ClientName;                        // empty: "drelkit/0.1.1"
  Duration ConnectTimeout{0};                    // zero or negative: wait without limit
  std::function<void(Event)> OnEvent;            // absent: events are dropped
};

// A termination ordered by the service.
class TerminatedError final : public ErrorDetail {
 public:
  explicit TerminatedError(std::string reason) : Reason(std::move(reason)) {}
  static Error make(std::string reason);

  // The sentence for the reason.
  std::string message() const;
  // "drel: " and the message.
  std::string text() const override;

  std::string Reason;
};

// Reason code to message; exact, case-sensitive lookups.
const std::map<std::string, std::string, std::less<>>& terminateReasons();

// True when retrying cannot help: a termination by the service, a redirect
// from the control plane, a client error before the tunnel was ever up
// (except 408 and 429), or one of the service's permanent error codes.
bool IsPermanent(const Error& err);

// Opens a tunnel for `options` and pipes every public connection to the
// local service at `addr` ("host:port" over TCP, or "unix://" and a socket
// path). Blocks until the tunnel ends: returns success when the scope
// ended or the tunnel was closed, else the error that ended it.
Error Forward(const Scope& scope, std::string_view addr, Options options);

class HTTPClient;
struct TunnelTuning;
namespace ssh {
class Client;
}

// One tunnel: the caller's options, the supervisor that keeps sessions
// running, and the queue of forwarded connections.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // The next forwarded connection; the caller owns and must close it.
  // ErrClosed once the tunnel was closed; the error that ended the tunnel
  // after a permanent failure.
  Result<ConnPtr> Accept();
  // Closes the tunnel gracefully; returns at once. Any number of times.
  Error Close();
  // The current public URL.
  std::string URL() const;
  // The public address as a network address.
  NetAddr Addr() const;

  ~Tunnel();

 private:
  friend Result<std::shared_ptr<Tunnel>> listen(const Scope& scope, std::string_view forwardsTo,
                                                Options options, const TunnelTuning& tuning);
  friend Error Forward(const Scope& scope, std::string_view addr, Options options,
                       const TunnelTuning& tuning);
  friend struct TunnelTestPeer;
  Tunnel();

  using FailFn = std::function<void(Error)>;
  void emit(Event ev);
  void run(Scope scope);
  void finish(Error e);
  std::pair<bool, Error> session(const Scope& scope);
  void events(const std::shared_ptr<ssh::Client>& client, const FailFn& fail);
  void pipe(ConnPtr conn, const std::string& addr);
  Error startError(Error e);

  Options o;
  std::string forwardsTo;
  std::shared_ptr<HTTPClient> hc;
  CancelFn cancel;
  Scope closeCtx = Scope::root();
  CancelFn closeFn;
  Queue<ConnPtr> conns;
  std::atomic<std::shared_ptr<const std::string>> url;
  std::mutex emitMu;
  Duration keepAliveInterval{0};
  Duration keepAliveTimeout{0};
  Signal ready;
  Signal done;
  Once doneOnce;
  Error err;
  Error lastErr;
  bool everUp = false;
  std::string sessionID;
  bool bannerShown = false;
  std::unique_ptr<TunnelTuning> tuning;
};

}  // namespace drel
