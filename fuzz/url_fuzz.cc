// URLs and address forms on arbitrary text: parseURL, checkServerURL and
// localAddr. A URL that parses, written back from its parts, parses to the
// same parts; errors have the shape users see; a local address that is
// accepted is one of the documented forms.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/drel-tiny/addr.h"
#include "fuzz/check.h"
#include "sdk/api.h"
#include "sdk/base/url.h"

namespace {

using namespace drel;
using drel::fuzz::check;

// Bytes that may stand in an IPv6 zone unescaped. Everything from 0x80 up passes, so UTF-8 text is
// copied byte by byte.
bool hostByteOK(unsigned char c) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAllowed.find(static_cast<char>(c)) != std::string_view::npos || c >= 0x80;
}

// The high four bits pick the first digit and the low four the second: a blank, 0x20, gives "%20".
std::string escapeByte(unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// The decoded host written back: "%" only as "%25"; inside the zone of an
// IPv6 literal, a blank escaped too.
std::string writeHost(std::string_view host) {
  std::string out;
  const bool literal = host.starts_with('[');
  const auto close = host.rfind(']');
  // Once set, this stays set; the test i < close below ends the zone at the last ']'. "[fe80::1%a
  // b]" becomes "[fe80::1%25a%20b]".
  bool zone = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (literal && c == '%' && close != std::string_view::npos && i < close) zone = true;
    if (c == '%' || (zone && i < close && (c == ' ' || !hostByteOK(c)))) {
      out += escapeByte(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The text of a parsed URL, from its parts.
std::string write(const URL& u) {
  std::string out;
  if (!u.scheme.empty()) out = u.scheme + ":";
  const bool authority =
      !u.host.empty() || u.hasUserInfo || (!u.scheme.empty() && u.rawPath.starts_with("//"));
  if (!u.scheme.empty() && !u.opaque.empty()) {
    out += u.opaque;
  } else if (authority) {
    out += "//";
    if (u.hasUserInfo) out += u.userInfo + "@";
    out += writeHost(u.host) + u.rawPath;
  } else {
    out += u.rawPath;
  }
  // An empty query is written like an absent one; parts() shows no difference between them.
  if (!u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) {
    out += "#";
    // The fragment is held decoded, so a bare '%' would read as the start of an escape: "50%" goes
    // out as "50%25".
    for (const char c : u.fragment) out += c == '%' ? std::string("%25") : std::string(1, c);
  }
  return out;
}

// One labelled string lets a single comparison cover all the parts and doubles as the failure
// message. The "@" tells empty user info from none.
std::string parts(const URL& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + u.userInfo +
         (u.hasUserInfo ? "@" : "") + " host=" + u.host + " path=" + u.path +
         " rawPath=" + u.rawPath + " query=" + u.rawQuery + " fragment=" + u.fragment;
}

// True for empty text too, which lets checkURL accept a URL without a port; checkLocalAddr has to
// rule out empty input itself.
bool digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void checkURL(std::string_view raw) {
  const auto u = parseURL(raw);
  const Error server = checkServerURL(raw);
  if (!u.ok()) {
    const auto* e = u.error().as<URLError>();
    check(e != nullptr, "a parse error carries a URLError", u.error().text());
    // The error is expected to show the URL without its fragment. With no '#', find gives npos and
    // substr keeps the whole text.
    const std::string shown = redactedURL(raw.substr(0, raw.find('#')));
    check(e->Op == "parse" && e->URL == shown && !e->Reason.empty(), "URLError fields", e->URL);
    check(u.error().text() == "parse " + quote(shown) + ": " + e->Reason, "parse error text",
          u.error().text());
    const auto* wrapped = server.as<URLError>();
    check(server.text() == "drel: invalid server URL: " + u.error().text() && wrapped != nullptr &&
              wrapped->Reason == e->Reason,
          "checkServerURL wraps the parser's error", server.text());
    return;
  }
  check(digits(u->port()), "a port is digits", u->port());
  // What a message shows of a URL with a password hides it.
  if (const auto colon = u->userInfo.find(':'); u->hasUserInfo && colon != std::string::npos) {
    // The cut is at the first colon, so a password with colons in it must vanish whole: "bob:a:b"
    // has to show as "bob:xxxxx@".
    check(redactedURL(raw).find(u->userInfo.substr(0, colon + 1) + "xxxxx@") != std::string::npos,
          "the password is hidden", redactedURL(raw));
  }
  const bool good = (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
  check(good ? !server
             : server.text() ==
                   "drel: invalid server URL " + quote(redactedURL(raw)) + ": want https://host",
        "checkServerURL accepts http(s) with a host and nothing else", server.text());

  // The parts are compared, not the text, because the rewritten URL may differ from the input, for
  // example by a dropped empty "?".
  const std::string text = write(*u);
  const auto again = parseURL(text);
  check(again.ok(), "a parsed URL written back parses", text + ": " + again.error().text());
  check(parts(*again) == parts(*u), "a parsed URL written back has the same parts",
        parts(*u) + " | " + text + " | " + parts(*again));
}

void checkLocalAddr(std::string_view raw) {
  const auto a = cli::localAddr(raw);
  if (!a.ok()) {
    check(!a.error().text().empty(), "a refused address says why");
    check(!raw.starts_with("unix://"), "unix:// is always accepted", a.error().text());
    return;
  }
  // This form is tested first because it contains "://" as well and would otherwise be held to the
  // host:port rule below.
  if (raw.starts_with("unix://")) {
    check(*a == raw, "a unix:// address is kept", *a);
  } else if (raw.find("://") != std::string_view::npos) {
    check(a->find('/') == std::string::npos && a->find(':') != std::string::npos,
          "an http:// URL gives host:port", *a);
  } else if (raw.find(':') == std::string_view::npos) {
    check(*a == "127.0.0.1:" + std::string(raw) && digits(raw) && !raw.empty(),
          "a bare port is a loopback address", *a);
  } else {
    check(*a == raw, "host:port is kept", *a);
  }
}

}  // namespace

// Both checks get the same bytes, with no minimum size, so empty input is tried as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkURL(raw);
  checkLocalAddr(raw);
  return 0;
}
