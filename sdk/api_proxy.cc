#include "sdk/api_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "sdk/base/text.h"

namespace drel {

namespace {

// The first non-empty variable of the two; `name` becomes its name.
std::string envAny(const char* upper, const char* lower, std::string* name = nullptr) {
  for (const char* n : {upper, lower}) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') {
      if (name != nullptr) *name = n;
      return v;
    }
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses count as IPv4.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;

  // Only the IPv4 bytes for v4, all 16 for v6.
  const unsigned char* data() const { return v4 ? b.data() + 12 : b.data(); }
  int bits() const { return v4 ? 32 : 128; }
};

std::optional<IP> parseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const auto one = *parseIP("::1");
  return ip.b == one.b;
}

bool samePrefix(const IP& a, const IP& b, int bits) {
  if (a.v4 != b.v4) return false;
  const unsigned char* x = a.data();
  const unsigned char* y = b.data();
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (x[i] != y[i]) return false;
  }
  if (bits == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (x[i] & mask) == (y[i] & mask);
}

struct CIDR {
  IP net;
  int bits;
};

std::optional<CIDR> parseCIDR(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 address written in IPv6 form keeps IPv6 prefix lengths.
  if (ip->v4 && s.substr(0, slash).find(':') != std::string_view::npos) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  if (bits > ip->bits()) return std::nullopt;
  return CIDR{*ip, bits};
}

// "host:port" or "[host]:port" -> host, port. The port may be empty.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  return std::pair{host, s.substr(colon + 1)};
}

struct NoProxy {
  bool all = false;
  std::vector<CIDR> ranges;
  std::vector<std::pair<IP, std::string>> ips;  // address, port or ""
  struct Domain {
    std::string suffix;  // ".example.com"
    bool matchBare;      // "example.com" itself matches too
    std::string port;
  };
  std::vector<Domain> domains;
};

NoProxy parseNoProxy(std::string_view list) {
  NoProxy np;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string p = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      np.all = true;
      return np;
    }
    if (auto c = parseCIDR(p)) {
      np.ranges.push_back(*c);
      continue;
    }
    std::string host = p, port;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue;
      host = std::string(hp->first);
      port = std::string(hp->second);
    }
    if (auto ip = parseIP(host)) {
      np.ips.emplace_back(*ip, port);
      continue;
    }
    std::string_view h = host;
    if (h.starts_with("*.")) h.remove_prefix(1);
    if (h.empty()) continue;
    const bool bare = h[0] != '.';
    np.domains.push_back({bare ? "." + std::string(h) : std::string(h), bare, port});
  }
  return np;
}

// Whether a request to host:port goes through the proxy.
bool useProxy(const NoProxy& np, std::string_view hostIn, std::string_view port) {
  if (hostIn == "localhost") return false;
  const auto ip = parseIP(hostIn);
  if (ip && isLoopback(*ip)) return false;
  if (np.all) return false;
  const std::string host = lower(trim(hostIn));
  if (ip) {
    for (const auto& r : np.ranges) {
      if (samePrefix(r.net, *ip, r.bits)) return false;
    }
    for (const auto& [addr, p] : np.ips) {
      if (addr.v4 == ip->v4 && std::memcmp(addr.data(), ip->data(), ip->v4 ? 4 : 16) == 0 &&
          (p.empty() || p == port)) {
        return false;
      }
    }
  }
  for (const auto& d : np.domains) {
    const bool match = std::string_view(host).ends_with(d.suffix) ||
                       (d.matchBare && host == std::string_view(d.suffix).substr(1));
    if (match && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

// Whether a proxy value names its scheme, one that a proxy can have.
bool hasProxyScheme(std::string_view value) {
  const auto colon = value.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(value.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// The error for a value that is no proxy URL. Whatever stands before the
// last "@" (after the scheme) may hold a password, so it is shown as
// "xxxxx", and the reason is what the URL parser says of that shown form.
Error invalidProxy(std::string_view value, const std::string& name) {
  std::string shown(value);
  if (const auto at = value.rfind('@'); at != std::string_view::npos) {
    const auto scheme = value.find("://");
    const std::size_t from = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
    shown = std::string(value.substr(0, from)) + "xxxxx" + std::string(value.substr(at));
  }
  auto u = parseURL(hasProxyScheme(value) ? shown : "http://" + shown);
  std::string reason = "invalid user name or password";  // the hidden part failed
  if (!u.ok()) {
    const auto* detail = u.error().as<URLError>();
    reason = detail != nullptr ? detail->Reason : u.error().text();
  } else if (u->host.empty()) {
    reason = "no host";
  }
  return Error::make(format("drel: invalid proxy URL in %s %q: %s", {name, shown, reason}));
}

// The proxy URL for curl from a variable's value, which is not empty.
Result<std::string> parseProxy(const std::string& value, const std::string& name) {
  std::string text = hasProxyScheme(value) ? value : "http://" + value;
  auto u = parseURL(text);
  if (!u.ok() || u->host.empty()) return invalidProxy(value, name);
  // A socks5 proxy resolves names itself, as it does for other programs
  // that take the same variables.
  if (u->scheme == "socks5") text = "socks5h" + text.substr(text.find(':'));
  return text;
}

std::mutex envMu;
std::optional<ProxyEnv> cachedEnv;

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv env;
  env.httpProxy = envAny("HTTP_PROXY", "http_proxy", &env.httpProxyName);
  env.httpsProxy = envAny("HTTPS_PROXY", "https_proxy", &env.httpsProxyName);
  env.noProxy = envAny("NO_PROXY", "no_proxy");
  return env;
}

Result<std::optional<std::string>> proxyFor(const ProxyEnv& env, const URL& target) {
  std::string port = target.port();
  const std::string* proxy = nullptr;
  const std::string* name = nullptr;
  if (target.scheme == "https") {
    proxy = &env.httpsProxy;
    name = &env.httpsProxyName;
    if (port.empty()) port = "443";
  } else if (target.scheme == "http") {
    proxy = &env.httpProxy;
    name = &env.httpProxyName;
    if (port.empty()) port = "80";
  } else {
    return std::optional<std::string>();
  }
  // A request that goes direct anyway does not care what the value holds.
  if (proxy->empty() || !useProxy(parseNoProxy(env.noProxy), target.hostname(), port)) {
    return std::optional<std::string>();
  }
  auto p = parseProxy(*proxy, *name);
  if (!p.ok()) return p.error();
  return std::optional<std::string>(std::move(*p));
}

Result<std::optional<std::string>> proxyFromEnvironment(const URL& target) {
  ProxyEnv env;
  {
    std::lock_guard<std::mutex> lk(envMu);
    if (!cachedEnv) cachedEnv = ProxyEnv::fromEnvironment();
    env = *cachedEnv;
  }
  return proxyFor(env, target);
}

void rereadProxyEnvironment() {
  std::lock_guard<std::mutex> lk(envMu);
  cachedEnv.reset();
}

}  // namespace drel
