#include "sdk/api_http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "sdk/api_proxy.h"
#include "sdk/base/text.h"

namespace drel {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL for messages: a password in it is replaced.
std::string redacted(const URL& url, const std::string& target) {
  if (!url.hasUserInfo) return target;
  const auto colon = url.userInfo.find(':');
  if (colon == std::string::npos) return target;
  const auto at = target.find(url.userInfo + "@");
  if (at == std::string::npos) return target;
  std::string out = target;
  out.replace(at + colon + 1, url.userInfo.size() - colon - 1, "xxxxx");
  return out;
}

// Header values may hold blanks and tabs but no other control bytes.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Percent-encodes the bytes after the authority that may not stand in a
// request line as they are, so that every URL our parser accepts is one
// curl accepts too.
std::string escapeForCurl(const std::string& target) {
  auto start = target.find("//");
  start = start == std::string::npos ? 0 : target.find_first_of("/?#", start + 2);
  if (start == std::string::npos) return target;
  std::string out = target.substr(0, start);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = start; i < target.size(); ++i) {
    const auto b = static_cast<unsigned char>(target[i]);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(target[i]) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool cut = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  const std::size_t len = size * n;
  const std::size_t room = s->limit - s->body->size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    s->body->append(data, room);
    s->cut = true;
    return 0;
  }
  s->body->append(data, len);
  return len;
}

std::optional<std::string> header(CURL* h, const char* name) {
  curl_header* hh = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hh) != CURLHE_OK || hh == nullptr) {
    return std::nullopt;
  }
  return std::string(hh->value);
}

// The call's sockets, so that the TLS handshake can be timed from the
// moment TCP is connected. curl calls these on the calling task.
struct Sockets {
  std::vector<curl_socket_t> fds;
  std::optional<TimePoint> connectedAt;

  // Notes the first moment a socket is connected.
  void check() {
    if (connectedAt) return;
    for (auto fd : fds) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        connectedAt = Clock::now();
        return;
      }
    }
  }
};

curl_socket_t openSocket(void* userdata, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Sockets*>(userdata)->fds.push_back(fd);
  return fd;
}

int closeSocket(void* userdata, curl_socket_t fd) {
  auto& fds = static_cast<Sockets*>(userdata)->fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  return ::close(fd);
}

// The multi handle, reachable from the scope's watcher until the call ends.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<const TLSSettings> tls, HTTPClientSettings settings)
    : tls_(std::move(tls)), settings_(settings) {}

Result<HTTPResponse> HTTPClient::post(const Scope& scope, const URL& url, const std::string& target,
                                      std::string_view userAgent, std::string_view body,
                                      std::size_t limit) {
  const std::string shown = redacted(url, target);
  const auto fail = [&](std::string_view reason, ErrKind kind = ErrKind::none) {
    return Error::make(format("Post %q: %s", {shown, reason}), kind);
  };
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(format("unsupported protocol scheme %q", {url.scheme}));
  }
  if (url.host.empty()) return fail("http: no Host in request URL");
  if (!validHeaderValue(userAgent)) {
    return fail("net/http: invalid header field value for \"User-Agent\"");
  }
  if (Error e = scope.err()) return Error::wrap(format("Post %q: %v", {shown, e}), e);

  globalInit();
  // What curl's callbacks and options point at lives longer than the
  // handles: curl still closes sockets while the handles are cleaned up.
  char errbuf[CURL_ERROR_SIZE] = {};
  HTTPResponse resp;
  Sink sink{&resp.body, limit};
  Sockets sockets;
  curl_blob roots{};
  Handles hs;
  hs.easy = curl_easy_init();
  hs.multi = curl_multi_init();
  if (hs.easy == nullptr || hs.multi == nullptr) return fail("cannot start the HTTP client");
  CURL* h = hs.easy;

  const bool https = url.scheme == "https";
  const std::string curlURL = escapeForCurl(target);
  const std::string agent(userAgent);
  const auto chosen = proxyFromEnvironment(url);
  if (!chosen.ok()) return chosen.error();
  const auto& proxy = *chosen;

  // Only the standard headers go out besides these. "Connection: close"
  // asks an HTTP/1.1 server to close; over HTTP/2 curl leaves
  // connection-specific headers out, as that protocol requires.
  for (const char* line :
       {"Content-Type: application/json", "Accept:", "Expect:", "Connection: close"}) {
    hs.headers = curl_slist_append(hs.headers, line);
  }
  const long connectMs =
      duration_cast<milliseconds>(settings_.connectTimeout +
                                  (https ? settings_.tlsTimeout : milliseconds(0)))
          .count();

  curl_easy_setopt(h, CURLOPT_URL, curlURL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs.headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(settings_.callTimeout).count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
  // The proxy is ours to choose; curl must not read the variables itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy ? "" : "*");
  if (tls_ && !tls_->rootCAs.empty()) {
    roots.data = const_cast<char*>(tls_->rootCAs.data());
    roots.len = tls_->rootCAs.size();
    roots.flags = CURL_BLOB_NOCOPY;
    // The given roots only: no system folder besides them.
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = hs.multi;
  curl_multi_add_handle(hs.multi, h);
  Watch watch = afterEnd(scope, [waker] {
    std::lock_guard<std::mutex> lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  const auto stopWatch = [&] {
    watch.stop();
    std::lock_guard<std::mutex> lk(waker->mu);
    waker->multi = nullptr;
  };

  bool tlsDone = !https;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(hs.multi, &running) != CURLM_OK) {
      stopWatch();
      return fail("the HTTP client failed");
    }
    if (running == 0) break;
    if (Error e = scope.err()) {
      stopWatch();
      return Error::wrap(format("Post %q: %v", {shown, e}), e);
    }
    // The TLS handshake has a limit of its own, from the TCP connection on.
    int waitMs = 1000;
    if (!tlsDone) {
      curl_off_t tlsUs = 0;
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
      sockets.check();
      if (tlsUs > 0) {
        tlsDone = true;
      } else if (sockets.connectedAt) {
        const auto deadline = *sockets.connectedAt + settings_.tlsTimeout;
        const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          stopWatch();
          return fail("net/http: TLS handshake timeout", ErrKind::timeout);
        }
        waitMs = static_cast<int>(std::min<long long>(waitMs, left + 1));
      }
    }
    curl_multi_poll(hs.multi, nullptr, 0, waitMs, nullptr);
  }
  stopWatch();

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(hs.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail(reason, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::timeout : ErrKind::none);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.location = header(h, "Location");
  resp.retryAfter = header(h, "Retry-After");
  return resp;
}

}  // namespace drel
