#include "sdk/base/url.h"

#include <optional>

#include "sdk/base/text.h"

namespace drel {

namespace {

// Where a percent-escaped text stands decides what it may contain.
enum class Part { path, host, zone, userInfo, fragment };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII bytes allowed as they are in a host: unreserved, sub-delims, the
// ":" of the port, the brackets of an IPv6 literal, and "<", ">", '"'.
bool hostByteOK(unsigned char c) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return isAlnum(static_cast<char>(c)) || kAllowed.find(static_cast<char>(c)) != kAllowed.npos;
}

bool validUserInfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!isAlnum(c) && kAllowed.find(c) == kAllowed.npos) return false;
  }
  return true;
}

// Decodes the percent escapes of s; the reason on failure.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::make(format("invalid URL escape %q", {s.substr(i, 3)}));
      }
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%" itself for the
      // zone of an IPv6 literal; a zone may not smuggle in what a host
      // could not hold written out (but a blank is allowed).
      if (part == Part::host && v < 0x80 && esc != "%25") {
        return Error::make(format("invalid URL escape %q", {esc}));
      }
      if (part == Part::zone && esc != "%25" && v != ' ' && v < 0x80 && !hostByteOK(v)) {
        return Error::make(format("invalid URL escape %q", {esc}));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if ((part == Part::host || part == Part::zone) && u < 0x80 && !hostByteOK(u)) {
      return Error::make(format("invalid character %q in host name", {s.substr(i, 1)}));
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::make("missing ']' in host");
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::make(format("invalid port %q after host", {colonPort}));
    }
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::host);
      if (!a.ok()) return a.error();
      auto b = unescape(host.substr(zone, close - zone), Part::zone);
      if (!b.ok()) return b.error();
      auto c = unescape(host.substr(close), Part::host);
      if (!c.ok()) return c.error();
      return *a + *b + *c;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error::make(format("invalid port %q after host", {colonPort}));
    }
  }
  return unescape(host, Part::host);
}

// Splits "scheme:rest". No scheme (rest = the whole text) when the text does
// not start with a letter or holds a byte outside the scheme syntax before
// the first ":".
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::make("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (auto& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return std::pair{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

// Everything but the fragment. The reason on failure.
Result<URL> parseReference(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error::make("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = u.rawPath = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split.ok()) return split.error();
  u.scheme = std::move(split->first);
  std::string_view rest = split->second;

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is no scheme but a relative path; its first
    // segment must not look like one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::make("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      const auto info = authority.substr(0, at);
      if (!validUserInfo(info)) return Error::make("net/url: invalid userinfo");
      const auto colon = info.find(':');
      auto name = unescape(info.substr(0, colon), Part::userInfo);
      if (!name.ok()) return name.error();
      if (colon != std::string_view::npos) {
        auto pass = unescape(info.substr(colon + 1), Part::userInfo);
        if (!pass.ok()) return pass.error();
      }
      u.userInfo = std::string(info);
      u.hasUserInfo = true;
    }
  }

  auto path = unescape(rest, Part::path);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

// "host:port" -> host and port, "[v6]:port" -> v6 and port.
std::pair<std::string_view, std::string_view> splitHostPortLoose(std::string_view hp) {
  std::string_view host = hp, port;
  if (const auto colon = hp.rfind(':');
      colon != std::string_view::npos && validOptionalPort(hp.substr(colon))) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::hostname() const {
  return std::string(splitHostPortLoose(host).first);
}

std::string URL::port() const {
  return std::string(splitHostPortLoose(host).second);
}

std::string URLError::text() const {
  return format("%s %q: %s", {Op, URL, Reason});
}

std::string redactedURL(std::string_view raw) {
  // The authority follows the first "//" unless a "/" comes before it.
  const auto slashes = raw.find("//");
  const std::size_t from =
      slashes != std::string_view::npos && raw.find('/') == slashes ? slashes + 2 : 0;
  const std::string_view authority = raw.substr(from, raw.find_first_of("/?#", from) - from);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw);
  out.replace(from + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

Result<URL> parseURL(std::string_view raw) {
  const auto hash = raw.find('#');
  const std::string_view ref = raw.substr(0, hash);
  const auto fail = [&](const Error& reason) {
    return Error::of(std::make_shared<URLError>("parse", redactedURL(ref), reason.text()));
  };
  auto u = parseReference(ref);
  if (!u.ok()) return fail(u.error());
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Part::fragment);
    if (!frag.ok()) return fail(frag.error());
    u->fragment = std::move(*frag);
  }
  return u;
}

}  // namespace drel
