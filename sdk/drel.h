#pragma once
// drel: the tunnel client library.
//
// One entry point, Forward: it asks the control plane for a tunnel, keeps
// an SSH session to the edge node alive (reconnecting with back-off and
// resuming the same tunnel session) and pipes every public connection to a
// local TCP or Unix-domain service. What happens is reported through
// Options::OnEvent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  std::string URL;      // the tunnel's public URL
  std::string Message;  // text from the service (banner, termination)
  std::string Reason;   // the service's reason code of a termination
  Error Err;            // the error that caused the event
  Duration RetryIn{0};  // delay before the next connection attempt
  Duration ExpiresIn{0};  // time left until the service ends the session
};

// What a caller asks for. Forward takes a copy and fills in defaults.
struct Options {
  std::string APIKey;     // empty: DREL_API_KEY
  std::string Protocol;   // "http" or "tcp"
  std::string Location;
  std::string Subdomain;
  std::string Domain;
  std::string Port;       // reserved port or its alias
  std::int64_t ProxyProtocol = 0;
  std::vector<std::string> CIDRAllow;
  std::vector<std::string> CIDRDeny;
  std::string ServerURL;  // empty: the build's default control plane
  std::shared_ptr<const TLSSettings> TLSConfig;  // absent: the system's defaults
  std::string ClientName;  // empty: "drelkit/0.1.1"
  Duration ConnectTimeout{0};  // zero or negative: wait without limit
  std::function<void(Event)> OnEvent;  // absent: events are dropped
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

}  // namespace drel
