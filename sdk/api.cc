// The control-plane client: the connect call's records, the server URL
// check, and postJSON with its rules for statuses, error bodies and
// Retry-After.

#include "sdk/api.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "sdk/base/json_read.h"
#include "sdk/base/json_write.h"
#include "sdk/base/text.h"
#include "sdk/base/url.h"

namespace drel {

namespace {

// The answer body is read up to this many bytes after decompression.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::int64_t kMaxRetryAfterSeconds = 300;

constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        "ppc64le";
#elif defined(__s390x__)
        "s390x";
#else
        "unknown";
#endif

// Service codes after which retrying cannot help, whatever the status.
constexpr std::array<std::string_view, 7> kPermanentCodes = {
    "NotFound",
    "Forbidden",
    "BadRequest",
    "Unauthorized",
    "PaymentRequired",
    "UpgradeRequired",
    "AuthorizationRequired",
};

// A whole number of seconds greater than zero, at most 300 s; else zero.
Duration parseRetryAfter(const std::optional<std::string>& value) {
  // An absent or empty header gives zero, the same result as a value that cannot be used. Past
  // this point the string has at least one character, which the s[0] below needs.
  if (!value || value->empty()) return Duration(0);
  std::string_view s = *value;
  if (s[0] == '+') s.remove_prefix(1);  // "-" is left for from_chars
  std::int64_t n = 0;
  // from_chars takes no leading "+" or blank and stops at the first character that is not a digit,
  // so comparing `end` with the end of the text refuses "1.5" and HTTP dates. A number too large
  // for 64 bits sets `ec` and gives zero, not the maximum.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return Duration(0);
  // "+120" gives 120 s and "900" is cut to 300 s.
  return std::chrono::seconds(std::min(n, kMaxRetryAfterSeconds));
}

}  // namespace

std::string ServerError::text() const {
  if (RequestID.empty()) return "drel: " + Message;
  return format("drel: %s (request id %s)", {Message, RequestID});
}

bool ServerError::Permanent() const {
  if (Status >= 300 && Status <= 399) return true;
  // Before the first connection a client error is final, except 408 (request timeout) and 429 (too
  // many requests), which may pass. A 404 without a listed code is thus permanent at first, but
  // not once the tunnel has been up.
  if (BeforeFirstConnect && Status >= 400 && Status <= 499 && Status != 408 && Status != 429) {
    return true;
  }
  // The code is compared exactly, case included, and counts even with a 5xx status: a 500 carrying
  // "Forbidden" is permanent.
  return std::find(kPermanentCodes.begin(), kPermanentCodes.end(), Code) != kPermanentCodes.end();
}

connectRequest connectRequest::base() {
  connectRequest r;
  r.OS = kOS;
  r.Arch = kArch;
  return r;
}

std::string connectRequest::toJSON() const {
  JSONWriter w;
  w.beginObject();
  w.field("client_version", ClientVersion);
  w.field("client_name", ClientName);
  w.field("sdk_version", SDKVersion);
  w.field("forwards_to", ForwardsTo);
  w.field("protocol", Protocol);
  w.field("location", Location);
  w.field("subdomain", Subdomain);
  w.field("domain", Domain);
  w.field("token", Token);
  w.field("os", OS);
  w.field("arch", Arch);
  w.field("port_or_alias", PortOrAlias);
  // Written by hand because an absent id must appear as null. An id that is set but empty still
  // goes out as a string.
  w.key("tunnel_session_id");
  if (TunnelSessionID) {
    w.string(*TunnelSessionID);
  } else {
    w.null();
  }
  w.field("proxy_protocol", ProxyProtocol);
  w.fieldOmitEmpty("cidr_allow_list", CidrAllowList);
  w.fieldOmitEmpty("cidr_deny_list", CidrDenyList);
  w.endObject();
  return w.take();
}

Error connectResponse::decode(std::string_view json) {
  // The reads go straight into this object's members and the reader's error is looked at once,
  // after the last of them. After a failure some members may already be filled, so the object
  // should not be used.
  JSONReader r(json, "connectResponse");
  r.read("tunnel_session_id", TunnelSessionID);
  r.read("token", Token);
  r.read("address", Address);
  r.read("banner", Banner);
  r.read("public_url", PublicURL);
  r.read("domain_name", DomainName);
  r.read("endpoint_port", EndpointPort);
  r.readArray("host_keys", HostKeys, [](JSONReader& k, HostKey& out) { k.read("key", out.Key); });
  return r.error();
}

std::string connectResponse::publicURL(std::string_view protocol) const {
  if (!PublicURL.empty()) return PublicURL;
  if (protocol == "tcp") return format("tcp://%s:%d", {DomainName, EndpointPort});
  return "https://" + DomainName;
}

std::shared_ptr<const ServerError> serverError(std::int64_t status, std::string_view body,
                                               const std::optional<std::string>& location,
                                               const std::optional<std::string>& retryAfter,
                                               bool beforeFirstConnect) {
  auto se = std::make_shared<ServerError>();
  se->Status = status;
  se->BeforeFirstConnect = beforeFirstConnect;
  // For a redirect Code and RequestID stay empty; Permanent() decides it by the status alone.
  if (status >= 300 && status <= 399) {
    se->Message =
        format("server redirects to %q, check the server URL", {location.value_or(std::string())});
  } else {
    JSONReader r(body, "ServerError");
    r.read("code", se->Code);
    r.read("error", se->Message);
    r.read("request_id", se->RequestID);
    // Only the message is replaced here. A 500 whose body is {"code":"Forbidden"} gets the general
    // message but keeps its code, so Permanent() still returns true.
    if (r.error() || se->Message.empty()) {
      se->Message = format("server responded with status %d", {status});
    }
  }
  // Runs for redirects too; zero means that there is no usable delay.
  se->RetryAfter = parseRetryAfter(retryAfter);
  return se;
}

Error checkServerURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u.ok()) return errorf("drel: invalid server URL: %w", {u.error()});
  if ((u->scheme == "https" || u->scheme == "http") && !u->host.empty()) return {};
  // A password in the URL is not shown.
  return errorf("drel: invalid server URL %q: want https://host", {redactedURL(url)});
}

Awaitable<Error> postJSON(HTTPClient& client, std::string_view baseURL, std::string_view path,
                          std::string_view clientName, const connectRequest& body,
                          bool beforeFirstConnect, connectResponse* answer) {
  // The payload, the target and the parsed URL are locals of the coroutine, so they outlive the
  // suspended post() that refers to them. The caller must likewise keep the client and the text
  // behind the views alive until the call ends.
  const std::string payload = body.toJSON();
  if (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  const std::string target = std::string(baseURL) + std::string(path);
  auto url = parseURL(target);
  if (!url.ok()) co_return errorf("drel: invalid server URL: %w", {url.error()});

  auto resp = co_await client.post(*url, target, clientName, payload, kMaxBody);
  // A failure without an HTTP answer is passed on as it is, not as a ServerError, so it has no
  // status or Retry-After.
  if (!resp.ok()) co_return resp.error();

  if (resp->status >= 200 && resp->status <= 299) {
    // Without `answer` the body is not looked at. With it, a 2xx answer that fails to decode still
    // fails the call, with the decoding error.
    co_return answer != nullptr ? answer->decode(resp->body) : Error{};
  }
  co_return Error::of(
      serverError(resp->status, resp->body, resp->location, resp->retryAfter, beforeFirstConnect));
}

}  // namespace drel
