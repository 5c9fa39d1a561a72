/*
 * Turns the user's argument into an address by testing its form in order: unix path, URL, bare
 * port, then any text with a colon.
 */
#include "cmd/drel-tiny/addr.h"

#include "sdk/base/text.h"
#include "sdk/base/url.h"

namespace drel::cli {

std::optional<std::uint16_t> portNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so value never exceeds 655359 and a long string of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::string> localAddr(std::string_view arg) {
  // Must come before the "://" test, which would refuse unix as an unsupported scheme.
  if (arg.starts_with("unix://")) return std::string(arg);
  if (arg.find("://") != std::string_view::npos) {
    auto u = parseURL(arg);
    if (!u.ok()) return u.error();
    if (u->scheme != "http") {
      return Error::make(
          format("scheme %q is not supported, use the full drel client", {u->scheme}));
    }
    if (!u->port().empty()) return u->host;
    const std::string host = u->hostname();
    // A colon in the host means an IPv6 address, which needs brackets before a port: "::1" becomes
    // "[::1]:80".
    if (host.find(':') != std::string::npos) return "[" + host + "]:80";
    return host + ":80";
  }
  if (arg.find(':') == std::string_view::npos) {
    if (portNumber(arg)) return "127.0.0.1:" + std::string(arg);
    return Error::make(
        format("address %q is not a port, host:port, http:// URL or unix:// path", {arg}));
  }
  return std::string(arg);
}

}  // namespace drel::cli
