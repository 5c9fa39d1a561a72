#include "sdk/api_http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "sdk/api_curl.h"
#include "sdk/api_proxy.h"
#include "sdk/base/text.h"
#include "sdk/base/wipe.h"

namespace drel {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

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
    appendWiping(*s->body, {data, room});
    s->cut = true;
    return 0;
  }
  // The answer carries the node's password.
  appendWiping(*s->body, {data, len});
  return len;
}

std::optional<std::string> header(const CurlFns& curl, CURL* h, const char* name) {
  curl_header* hh = nullptr;
  if (curl.easy_header(h, name, 0, CURLH_HEADER, -1, &hh) != CURLHE_OK || hh == nullptr) {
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

// One transfer on the event loop. curl tells which sockets to watch and
// when to call it back (its multi-socket interface); Asio watches them.
// Asio handlers hold the call, so it lives until the last one has run;
// once `ended` is set they leave curl alone.
struct Call : std::enable_shared_from_this<Call> {
  Call(const Executor& e, const CurlFns& fns) : curl(fns), ex(e), timer(e), tlsTimer(e), done(e) {}

  struct Watch {
    explicit Watch(const Executor& e) : sd(e) {}
    asio::posix::stream_descriptor sd;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT; 0 once removed
    bool reading = false;
    bool writing = false;
  };

  const CurlFns& curl;
  Executor ex;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  asio::steady_timer timer;
  asio::steady_timer tlsTimer;
  Signal done;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  Sockets sockets;
  bool ended = false;
  bool finished = false;
  // curl's lookup thread may have been left running (see api_curl.h).
  bool lookupLeftRunning = false;
  CURLcode rc = CURLE_OK;
  // The TLS handshake's own limit, from the first TCP connection on.
  bool https = false;
  bool tlsDone = false;
  bool tlsTimedOut = false;
  std::chrono::milliseconds tlsTimeout{0};

  void action(curl_socket_t fd, int events) {
    if (ended) return;
    int running = 0;
    curl.multi_socket_action(multi, fd, events, &running);
    while (CURLMsg* msg = curl.multi_info_read(multi, &running)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    checkTls();
    if (finished) done.set();
  }

  void checkTls() {
    if (!https || tlsDone || finished) return;
    curl_off_t tlsUs = 0;
    curl.easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    if (tlsUs > 0) {
      tlsDone = true;
      tlsTimer.cancel();
      return;
    }
    if (sockets.connectedAt) return;
    sockets.check();
    if (!sockets.connectedAt) return;
    tlsTimer.expires_at(*sockets.connectedAt + tlsTimeout);
    tlsTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->ended || self->tlsDone || self->finished) return;
      self->tlsTimedOut = true;
      self->done.set();
    });
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), fd, w](const asio::error_code& ec) {
                         w->reading = false;
                         if (ec || self->ended || w->what == 0) return;
                         self->action(fd, CURL_CSELECT_IN);
                         if (w->what != 0) self->arm(fd, w);
                       });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), fd, w](const asio::error_code& ec) {
                         w->writing = false;
                         if (ec || self->ended || w->what == 0) return;
                         self->action(fd, CURL_CSELECT_OUT);
                         if (w->what != 0) self->arm(fd, w);
                       });
    }
  }

  void unwatch(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->what = 0;
    // Not ours to close: curl closes its sockets itself.
    it->second->sd.release();
    watches.erase(it);
  }

  // curl's socket callback.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* c = static_cast<Call*>(userp);
    if (what == CURL_POLL_REMOVE) {
      c->unwatch(fd);
      return 0;
    }
    auto& w = c->watches[fd];
    if (!w) {
      w = std::make_shared<Watch>(c->ex);
      asio::error_code ec;
      w->sd.assign(fd, ec);
      if (ec) return -1;
    }
    w->what = what;
    // A direction no longer wanted is left to its pending wait, which
    // finds `what` changed and does not call curl for it.
    c->arm(fd, w);
    return 0;
  }

  // curl's timer callback.
  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* c = static_cast<Call*>(userp);
    if (timeoutMs < 0) {
      c->timer.cancel();
      return 0;
    }
    c->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    c->timer.async_wait([self = c->shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Lets go of curl; pending handlers find `ended` and return.
  void end() {
    if (ended) return;
    ended = true;
    if (multi != nullptr && easy != nullptr) {
      // A lookup that had not ended when the transfer did (abandoned, or
      // past curl's own limit) goes on in a thread that curl lets go.
      curl_off_t lookupUs = 0;
      curl.easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookupUs);
      const bool resolveFailed =
          finished && (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY);
      lookupLeftRunning = lookupUs == 0 && !resolveFailed;
      curl.multi_remove_handle(multi, easy);
    }
    for (auto& [fd, w] : watches) {
      w->what = 0;
      w->sd.release();
    }
    watches.clear();
    timer.cancel();
    tlsTimer.cancel();
  }
};

struct Handles {
  const CurlFns& curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi != nullptr) curl.multi_cleanup(multi);
    if (easy != nullptr) curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
  }
};

// One POST: libcurl's hold, what curl's options point at, the handles and
// the call on the loop. Members go in reverse order, which is the order
// curl needs: the call lets go of curl first, then the handles are cleaned
// up (curl still closes sockets then, through the call), then what they
// pointed at, and the hold on libcurl last.
struct Transfer {
  Transfer(CurlHold h, const Executor& ex)
      : hold(std::move(h)),
        curl(*hold),
        sink{&resp.body, 0},
        call(std::make_shared<Call>(ex, curl)),
        hs{curl} {}
  ~Transfer() {
    call->end();
    if (call->lookupLeftRunning) hold.pin();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CurlHold hold;
  const CurlFns& curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  HTTPResponse resp;
  Sink sink;
  std::string payload;
  std::string curlURL;
  std::string agent;
  curl_blob roots{};
  std::shared_ptr<Call> call;
  Handles hs;
};

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<const TLSConfig> tls, HTTPClientSettings settings)
    : tls_(std::move(tls)), settings_(settings) {}

std::shared_ptr<HTTPClient> newHTTPClient(std::shared_ptr<const TLSConfig> tls,
                                          HTTPClientSettings settings) {
  return std::make_shared<HTTPClient>(std::move(tls), settings);
}

namespace {

// Hands the request to curl: the options of the transfer's handles, which
// point at what the transfer holds.
void setUp(Transfer& x, const URL& url, const std::string& target,
           const std::optional<std::string>& proxy, const TLSConfig* tls,
           const HTTPClientSettings& settings) {
  const CurlFns& curl = x.curl;
  CURL* h = x.hs.easy;
  x.call->easy = x.hs.easy;
  x.call->multi = x.hs.multi;

  const bool https = url.scheme == "https";
  x.call->https = https;
  x.call->tlsTimeout = settings.tlsTimeout;
  x.curlURL = escapeForCurl(target);

  // Only the standard headers go out besides these. "Connection: close"
  // asks an HTTP/1.1 server to close; over HTTP/2 curl leaves
  // connection-specific headers out, as that protocol requires.
  for (const char* line :
       {"Content-Type: application/json", "Accept:", "Expect:", "Connection: close"}) {
    x.hs.headers = curl.slist_append(x.hs.headers, line);
  }
  const long connectMs =
      duration_cast<milliseconds>(settings.connectTimeout +
                                  (https ? settings.tlsTimeout : milliseconds(0)))
          .count();

  curl.easy_setopt(h, CURLOPT_URL, x.curlURL.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An abandoned call does not wait for curl's name lookup to finish.
  curl.easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, x.payload.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.payload.size()));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, x.hs.headers);
  curl.easy_setopt(h, CURLOPT_USERAGENT, x.agent.c_str());
  curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(settings.callTimeout).count()));
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &x.sink);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x.call->sockets);
  curl.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl.easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &x.call->sockets);
  // The proxy is ours to choose; curl must not read the variables itself.
  curl.easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl.easy_setopt(h, CURLOPT_NOPROXY, proxy ? "" : "*");
  if (tls != nullptr && !tls->RootCAs.empty()) {
    x.roots.data = const_cast<char*>(tls->RootCAs.data());
    x.roots.len = tls->RootCAs.size();
    x.roots.flags = CURL_BLOB_NOCOPY;
    // The given roots only: no system folder besides them.
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &x.roots);
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &x.roots);
    curl.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }

  curl.multi_setopt(x.hs.multi, CURLMOPT_SOCKETFUNCTION, Call::onSocket);
  curl.multi_setopt(x.hs.multi, CURLMOPT_SOCKETDATA, x.call.get());
  curl.multi_setopt(x.hs.multi, CURLMOPT_TIMERFUNCTION, Call::onTimer);
  curl.multi_setopt(x.hs.multi, CURLMOPT_TIMERDATA, x.call.get());
}

// Runs the transfer on the loop until curl is done with it (true), or the
// calling coroutine is cancelled (false).
Awaitable<bool> drive(Transfer& x) {
  x.curl.multi_add_handle(x.hs.multi, x.hs.easy);
  co_await x.call->done.wait();
  co_return x.call->done.isSet();
}

// What curl made of the transfer: the answer, or the failure in curl's
// words. `fail` makes the "Post <url>: <reason>" error.
template <class Fail>
Result<HTTPResponse> outcome(Transfer& x, const Fail& fail) {
  if (x.call->tlsTimedOut) return fail("net/http: TLS handshake timeout", ErrKind::timeout);
  const CURLcode rc = x.call->rc;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.sink.cut)) {
    const std::string reason = x.errbuf[0] != '\0' ? x.errbuf : x.curl.easy_strerror(rc);
    return fail(reason, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::timeout : ErrKind::none);
  }
  x.curl.easy_getinfo(x.hs.easy, CURLINFO_RESPONSE_CODE, &x.resp.status);
  x.resp.location = header(x.curl, x.hs.easy, "Location");
  x.resp.retryAfter = header(x.curl, x.hs.easy, "Retry-After");
  return std::move(x.resp);
}

}  // namespace

Awaitable<Result<HTTPResponse>> HTTPClient::post(const URL& url, const std::string& target,
                                                 std::string_view userAgent, std::string_view body,
                                                 std::size_t limit) {
  const std::string shown = redactedURL(target);
  const auto fail = [&](std::string_view reason, ErrKind kind = ErrKind::none) {
    return Error::make(format("Post %q: %s", {shown, reason}), kind);
  };
  if (url.scheme != "http" && url.scheme != "https") {
    co_return fail(format("unsupported protocol scheme %q", {url.scheme}));
  }
  if (url.host.empty()) co_return fail("http: no Host in request URL");
  if (!validHeaderValue(userAgent)) {
    co_return fail("net/http: invalid header field value for \"User-Agent\"");
  }

  auto hold = CurlHold::take();
  if (!hold.ok()) co_return fail(hold.error().text());
  const Executor ex = co_await asio::this_coro::executor;
  Transfer x(std::move(*hold), ex);
  x.hs.easy = x.curl.easy_init();
  x.hs.multi = x.curl.multi_init();
  if (x.hs.easy == nullptr || x.hs.multi == nullptr) co_return fail("cannot start the HTTP client");
  const auto proxy = proxyFromEnvironment(url);
  if (!proxy.ok()) co_return proxy.error();
  x.sink.limit = limit;
  x.payload = std::string(body);
  x.agent = std::string(userAgent);
  setUp(x, url, target, *proxy, tls_.get(), settings_);
  if (!co_await drive(x)) {
    co_return Error::wrap(format("Post %q: %v", {shown, ErrCanceled()}), ErrCanceled());
  }
  co_return outcome(x, fail);
}

}  // namespace drel
