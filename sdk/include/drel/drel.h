#pragma once
// drel: the tunnel client library.
//
// One entry point, Forward: it asks the control plane for a tunnel, keeps
// an SSH session to the edge node alive (reconnecting with back-off and
// resuming the same tunnel session) and pipes every public connection to a
// local TCP or Unix-domain service. What happens is reported through
// Options::OnEvent. <drel/asio.h> has the same as a coroutine on an Asio
// executor of the caller's.

#include <drel/error.h>
#include <drel/scope.h>
#include <drel/stats.h>
#include <drel/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drel {

// Trust settings of the control-plane HTTPS client.
struct TLSConfig {
  // PEM text of the root certificates to trust. Empty: the system's trust
  // store.
  std::string RootCAs;
};

// The kind of an event, with its text (EventTypeName) in quotes.
enum class EventType {
  Banner,           // "banner": the service's banner (Message), once per tunnel
  Connected,        // "connected": the tunnel is up (URL), the first time
  Reconnected,      // "reconnected": up again after a lost connection (URL)
  Reconnecting,     // "reconnecting": an attempt ended (Err); the next after RetryIn
  Terminated,       // "terminated": the service ended the tunnel (Message, Reason)
  LocalError,       // "local_error": a public connection found no local service (Err)
  SessionExpiring,  // "session_expiring": the service ends the session in ExpiresIn
};

// "banner", "connected", "reconnected", "reconnecting", "terminated",
// "local_error" or "session_expiring".
std::string_view EventTypeName(EventType type);

// One report. Fields an event type does not set stay empty or zero.
struct Event {
  EventType Type = EventType::Banner;
  std::string URL;        // the tunnel's public URL
  std::string Message;    // text from the service (banner, termination)
  std::string Reason;     // the service's reason code of a termination
  Error Err;              // the error that caused the event
  Duration RetryIn{0};    // delay before the next connection attempt
  Duration ExpiresIn{0};  // time left until the service ends the session
};

// The control plane that an empty Options::ServerURL stands for; set by the
// build.
extern const std::string_view DefaultServerURL;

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
  std::string ServerURL;                             // empty: DefaultServerURL
  std::shared_ptr<const drel::TLSConfig> TLSConfig;  // absent: the system's defaults
  std::string ClientName;                            // empty: "drelkit/" and the library's version
  Duration ConnectTimeout{0};                        // zero or negative: wait without limit
  // Called with every event, in order and one at a time, on a thread of
  // the tunnel's own: a slow callback holds up the tasks that report
  // events, never the tunnel's connections or keepalive. Forward returns
  // once the last event has been delivered. Absent: events are dropped.
  std::function<void(Event)> OnEvent;
  // Public connections open at once beyond which the node's new ones are
  // refused; zero or negative: 16384.
  std::int64_t MaxConnections = 0;
  // Bytes received from public clients that local services have not taken
  // yet, across the tunnel, beyond which windows stay shut and new public
  // connections are refused until they have taken most of it; zero or
  // negative: 64 MiB.
  std::int64_t MaxBufferedBytes = 0;
  // Where the tunnel keeps its figures for the caller to read while it
  // runs (<drel/stats.h>); absent: nobody reads them.
  std::shared_ptr<TunnelStats> Stats;
};

// The API key a tunnel of these options uses: Options::APIKey, else the
// environment variable DREL_API_KEY, read through `getenv` (absent: the
// process's environment). Empty when there is none.
std::string APIKeyOf(const Options& options,
                     const std::function<std::string(const std::string&)>& getenv = nullptr);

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

// A control-plane answer whose status is outside 200-299. Its fields are
// set when it is made; callers read it with Error::as<ServerError>().
class ServerError final : public ErrorDetail {
 public:
  std::int64_t Status = 0;
  std::string Code;        // "code"
  std::string Message;     // "error"; never empty
  std::string RequestID;   // "request_id"
  Duration RetryAfter{0};  // at most 300 s
  // The answer came before the tunnel had ever been up.
  bool BeforeFirstConnect = false;

  // "drel: <Message>" or "drel: <Message> (request id <RequestID>)".
  std::string text() const override;
  // True when retrying cannot help (3xx; 4xx before the first connection
  // except 408 and 429; one of the permanent codes).
  bool Permanent() const;
};

// True when retrying cannot help: a termination by the service, a redirect
// from the control plane, a client error before the tunnel was ever up
// (except 408 and 429), or one of the service's permanent error codes.
bool IsPermanent(const Error& err);

// Opens a tunnel for `options` and pipes every public connection to the
// local service at `addr` ("host:port" over TCP, or "unix://" and a socket
// path). Blocks until the tunnel ends, running it on the calling thread.
// The end of the scope ends the tunnel at once: Forward then returns
// success, or, when the tunnel had not come up yet, "drel: " and the
// scope's error (with the last attempt's error, if there was one). A
// permanent failure ends it with that error. When Forward returns,
// everything the tunnel started has ended and every descriptor it opened is
// closed.
Error Forward(const Scope& scope, std::string_view addr, Options options);

}  // namespace drel
