#pragma once
// drel: the tunnel client library.
//
// One entry point, Forward: it asks the control plane for a tunnel, keeps
// an SSH session to the edge node alive (reconnecting with back-off and
// resuming the same tunnel session) and pipes every public connection to a
// local TCP or Unix-domain service. What happens is reported through
// Options::OnEvent. sdk/drel_asio.h has the same on an Asio executor of the
// caller's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/scope.h"
#include "sdk/base/time.h"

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
  // Called on the tunnel's event loop, one event at a time; it must not
  // block for long. Absent: events are dropped.
  std::function<void(Event)> OnEvent;
  // Public connections open at once beyond which the node's new ones are
  // refused; zero or negative: 16384.
  std::int64_t MaxConnections = 0;
  // Bytes received from public clients that local services have not taken
  // yet, across the tunnel, beyond which windows stay shut and new public
  // connections are refused until they have taken most of it; zero or
  // negative: 64 MiB.
  std::int64_t MaxBufferedBytes = 0;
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

// A control-plane answer whose status is outside 200-299. The library marks
// beforeFirstConnect on the same object before classifying it, so the
// detail travels by reference (Error::as<ServerError>()).
class ServerError final : public ErrorDetail {
 public:
  std::int64_t Status = 0;
  std::string Code;        // "code"
  std::string Message;     // "error"; never empty
  std::string RequestID;   // "request_id"
  Duration RetryAfter{0};  // at most 300 s
  bool beforeFirstConnect = false;

  // "drel: <Message>" or "drel: <Message> (request id <RequestID>)".
  std::string text() const override;
  // True when retrying cannot help (3xx; 4xx before the first connection
  // except 408 and 429; one of the permanent codes).
  bool permanent() const;
};

// True when retrying cannot help: a termination by the service, a redirect
// from the control plane, a client error before the tunnel was ever up
// (except 408 and 429), or one of the service's permanent error codes.
bool IsPermanent(const Error& err);

// Opens a tunnel for `options` and pipes every public connection to the
// local service at `addr` ("host:port" over TCP, or "unix://" and a socket
// path). Blocks until the tunnel ends, running it on the calling thread:
// returns success when the scope ended or the tunnel was closed, else the
// error that ended it. When it returns, everything the tunnel started has
// ended and every descriptor it opened is closed.
Error Forward(const Scope& scope, std::string_view addr, Options options);

}  // namespace drel
