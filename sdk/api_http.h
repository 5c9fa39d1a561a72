#pragma once
// The control plane's HTTP client, on libcurl. One POST per call, on a fresh
// connection that is closed afterwards; no redirects followed; HTTP/2
// offered over TLS, HTTP/1.1 for plain http; gzip asked for and decoded;
// the proxy chosen by api_proxy.h. A call is abandoned as soon as the
// calling coroutine is cancelled. The transfer runs on the caller's event
// loop: curl's sockets and timers are Asio's (curl's multi-socket
// interface).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <drel/drel.h>
#include "sdk/base/loop.h"
#include "sdk/base/url.h"
#include "sdk/base/wipe.h"

namespace drel {

// The body of a connect answer holds the node's password: it is zeroed
// before its memory is given back.
struct HTTPResponse {
  HTTPResponse() = default;
  HTTPResponse(HTTPResponse&&) = default;
  ~HTTPResponse() { wipe(body); }

  long status = 0;
  std::string body;                       // decoded, at most the limit
  std::optional<std::string> location;    // the first "Location" value
  std::optional<std::string> retryAfter;  // the first "Retry-After" value
};

// Settings of the control-plane HTTP client. The defaults are the
// product's; tests shorten the time-outs.
struct HTTPClientSettings {
  std::chrono::milliseconds callTimeout{15000};     // the whole call
  std::chrono::milliseconds connectTimeout{30000};  // TCP connect
  std::chrono::milliseconds tlsTimeout{10000};      // TLS handshake
};

// The one HTTP client of a tunnel, on the tunnel's executor.
class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<const TLSConfig> tls, HTTPClientSettings settings);

  // POSTs `body` as JSON to `target` (the text of `url`). Reads at most
  // `limit` bytes of the decoded answer body and drops the rest. Errors
  // read `Post "<url>": <reason>`; an abandoned call's wraps
  // ErrCanceled().
  Awaitable<Result<HTTPResponse>> post(const URL& url, const std::string& target,
                                       std::string_view userAgent, std::string_view body,
                                       std::size_t limit);

 private:
  std::shared_ptr<const TLSConfig> tls_;
  HTTPClientSettings settings_;
};

std::shared_ptr<HTTPClient> newHTTPClient(std::shared_ptr<const TLSConfig> tls,
                                          HTTPClientSettings settings = {});

}  // namespace drel
