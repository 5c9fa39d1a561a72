#pragma once
// The control-plane client: one kind of call, a POST of a JSON record to
// "/v1/connect" at the start of every session, and the records of that
// call. The HTTP underneath is api_http.h's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <drel/drel.h>
#include <drel/error.h>
#include "sdk/api_http.h"
#include "sdk/base/loop.h"
#include "sdk/base/wipe.h"

namespace drel {

// The library's own version: the connect call's "sdk_version", and part of
// the default client name.
inline constexpr std::string_view kSDKVersion = "0.1.1";

// One pinned host key of the edge node, in authorized-keys form.
struct HostKey {
  std::string Key;  // "key"
};

// The body of the connect call, encoded with its keys in this order.
struct connectRequest {
  std::int64_t ClientVersion = 2;              // "client_version"
  std::string ClientName;                      // "client_name"
  std::string SDKVersion{kSDKVersion};         // "sdk_version"
  std::string ForwardsTo;                      // "forwards_to"
  std::string Protocol;                        // "protocol"
  std::string Location;                        // "location"
  std::string Subdomain;                       // "subdomain"
  std::string Domain;                          // "domain"
  std::string Token;                           // "token"
  std::string OS;                              // "os", the build target's
  std::string Arch;                            // "arch", the build target's
  std::string PortOrAlias;                     // "port_or_alias"
  std::optional<std::string> TunnelSessionID;  // "tunnel_session_id"; null when absent
  std::int64_t ProxyProtocol = 0;              // "proxy_protocol"
  std::vector<std::string> CidrAllowList;      // "cidr_allow_list", left out when empty
  std::vector<std::string> CidrDenyList;       // "cidr_deny_list", left out when empty

  // A request with the fixed values (client and SDK version as above, OS,
  // arch).
  static connectRequest base();
  // Compact JSON with the system's escaping rules.
  std::string toJSON() const;
};

// The answer of a successful connect call. Its token is the node's
// password: zeroed before its memory goes, and by the session as soon as
// the node has accepted it.
struct connectResponse {
  connectResponse() = default;
  connectResponse(const connectResponse&) = default;
  connectResponse(connectResponse&&) = default;
  connectResponse& operator=(const connectResponse&) = default;
  connectResponse& operator=(connectResponse&&) = default;
  ~connectResponse() { wipe(Token); }

  std::string TunnelSessionID;     // "tunnel_session_id"
  std::string Token;               // "token": the SSH password
  std::string Address;             // "address": the SSH node's host and port
  std::string Banner;              // "banner"
  std::string PublicURL;           // "public_url"
  std::string DomainName;          // "domain_name"
  std::uint32_t EndpointPort = 0;  // "endpoint_port"
  std::vector<HostKey> HostKeys;   // "host_keys"

  // Decodes a JSON answer: unknown keys ignored, keys matched exactly or
  // else without regard to case, null and missing keys leave fields empty,
  // a value of the wrong type fails.
  Error decode(std::string_view json);
  // The tunnel's public URL for the protocol.
  std::string publicURL(std::string_view protocol) const;
};

// The error of an answer whose status is outside 200-299. A redirect (3xx)
// names `location` and leaves the body unread; any other status reads
// "code", "error" and "request_id" from the body and falls back to "server
// responded with status <status>" when it gives no message. `retryAfter` is
// the first "Retry-After" value: whole seconds above 0, at most 300 s.
// `beforeFirstConnect`: the tunnel had never been up when the call was made.
std::shared_ptr<const ServerError> serverError(std::int64_t status, std::string_view body,
                                               const std::optional<std::string>& location,
                                               const std::optional<std::string>& retryAfter,
                                               bool beforeFirstConnect);

// Checks the control plane's base URL: http or https, with a host.
Error checkServerURL(std::string_view url);

// Posts the request as JSON to baseURL (one trailing "/" removed) + path
// and decodes a 2xx answer into `answer` (when given). Any other status
// gives a ServerError, marked with `beforeFirstConnect`. The call is
// abandoned at once when the calling coroutine is cancelled.
Awaitable<Error> postJSON(HTTPClient& client, std::string_view baseURL, std::string_view path,
                          std::string_view clientName, const connectRequest& body,
                          bool beforeFirstConnect, connectResponse* answer);

}  // namespace drel
