#pragma once
// Proxy selection for the control-plane client, from the environment as
// commonly understood:
//
//   HTTPS_PROXY / https_proxy   proxy for https URLs
//   HTTP_PROXY  / http_proxy    proxy for http URLs
//   NO_PROXY    / no_proxy      hosts reached directly
//
// The upper-case form wins when both are set; an empty value counts as
// unset. The variables are read once per process. A proxy value without a
// scheme (or with one other than http, https, socks5, socks5h) is taken as
// "http://" + value. A value that is not a URL with a host even so is an
// error for every request that would go through it: where the network
// must be reached through the proxy, a typo must not send requests around
// it. The error names the variable and shows the value without anything
// before its last "@", where a password would be.
//
// "localhost" and loopback addresses are never proxied. NO_PROXY is a
// comma-separated list, compared without regard to case, each entry with an
// optional ":port":
//   *              every host
//   10.0.0.0/8     addresses in the range (IPv4 or IPv6)
//   10.1.2.3       that address
//   example.com    example.com and every name under it
//   .example.com   the same; "*.example.com" too
// A port in an entry limits it to that port (the URL's port, or 80/443 by
// scheme when it has none).

#include <optional>
#include <string>

#include <drel/error.h>
#include "sdk/base/url.h"

namespace drel {

struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // The variables the two proxies came from, as errors name them.
  std::string httpProxyName = "HTTP_PROXY";
  std::string httpsProxyName = "HTTPS_PROXY";

  // The variables as they are now.
  static ProxyEnv fromEnvironment();
};

// The proxy URL for a request to `target` under `env`, or nullopt for a
// direct connection; an error when the request would go through a proxy
// whose value is unusable.
Result<std::optional<std::string>> proxyFor(const ProxyEnv& env, const URL& target);

// The same under the process's environment, read at the first call.
Result<std::optional<std::string>> proxyFromEnvironment(const URL& target);

// Makes the next proxyFromEnvironment() read the variables again (tests).
void rereadProxyEnvironment();

}  // namespace drel
