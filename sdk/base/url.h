#pragma once
// A small RFC 3986 URL parser. It keeps the behaviour and the error texts
// that users of widely used URL parsers know:
//
//   scheme      a letter, then letters, digits, "+", "-" or "."; lower-cased.
//               A first character that is not a letter means "no scheme".
//   //authority [userinfo@]host[:port]; an IPv6 host stays in brackets.
//   path        everything up to "?"; percent escapes are decoded.
//   ?query      kept as written.
//   #fragment   percent escapes are decoded.
//
// A text with a scheme whose rest does not begin with "/" is opaque
// ("mailto:x", "host:8080"): it has no host. A text without a scheme is a
// relative reference, whose first path segment must not contain ":".
//
// Errors read `parse "<input without #fragment>": <reason>`, with a
// password in the input shown as "xxxxx" (redactedURL), for example
//   parse "://8080": missing protocol scheme
//   parse "http://[::1": missing ']' in host
//   parse "http://localhost:80a": invalid port ":80a" after host
//   parse "10.0.0.1://x": first path segment in URL cannot contain colon
// and carry a URLError detail.

#include <string>
#include <string_view>

#include <drel/error.h>

namespace drel {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the rest of "scheme:rest" when it has no "/"
  std::string userInfo;  // as written, without the "@"
  bool hasUserInfo = false;
  std::string host;      // host and optional ":port", as written ("[::1]:80")
  std::string path;      // percent-decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // as written, without the "?"
  std::string fragment;  // percent-decoded, without the "#"

  // The host without brackets and port ("::1" for "[::1]:80").
  std::string hostname() const;
  // The port digits, or empty ("" for "host" and for "host:").
  std::string port() const;
};

// The detail of a parse error.
class URLError final : public ErrorDetail {
 public:
  URLError(std::string op, std::string url, std::string reason)
      : Op(std::move(op)), URL(std::move(url)), Reason(std::move(reason)) {}
  std::string text() const override;

  std::string Op;      // "parse"
  std::string URL;     // the input without its fragment, redacted
  std::string Reason;  // "missing protocol scheme", ...
};

Result<URL> parseURL(std::string_view raw);

// The text of a URL as messages show it: the password of its user
// information, everything between the first ":" and the last "@" of the
// authority, reads "xxxxx" ("https://u:xxxxx@host/"). Any text will do,
// also one the parser rejects; one without "//" is taken to begin with its
// authority ("u:xxxxx@host").
std::string redactedURL(std::string_view raw);

}  // namespace drel
