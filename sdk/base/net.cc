#include "sdk/base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "sdk/base/text.h"

namespace drel {

std::string sysText(int err) {
  return std::strerror(err);
}

namespace {

NetAddr sockAddr(const sockaddr* sa, std::size_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return {"tcp", joinHostPort(host, std::to_string(ntohs(a->sin_port)))};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return {"tcp", joinHostPort(host, std::to_string(ntohs(a->sin6_port)))};
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(sa);
    const auto off = offsetof(sockaddr_un, sun_path);
    std::string path;
    if (len > off) path.assign(a->sun_path, ::strnlen(a->sun_path, len - off));
    return {"unix", path};
  }
  return {"unknown", ""};
}

// One lookup in flight. The C library's notification thread and the loop
// share it; `mu` orders the hand-over, and whoever finishes last frees it.
// That may be the C library's thread, after the loop is gone: the loop's
// signal is let go of on the loop, when the lookup's waiter leaves.
struct LookupState {
  explicit LookupState(const Executor& ex) : done(std::in_place, ex) {}
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb cb{};
  std::optional<Signal> done;
  // The C library's reference, handed to it with the request and taken
  // back in onLookupDone (or here, when a cancel got in first).
  std::shared_ptr<LookupState>* held = nullptr;

  std::mutex mu;
  bool abandoned = false;
  int rc = 0;
  std::vector<Endpoint> endpoints;
};

// The answer is in, on the resolver's thread.
void finishLookup(const std::shared_ptr<LookupState>& s, int rc, addrinfo* result) {
  std::lock_guard<std::mutex> lk(s->mu);
  s->rc = rc;
  if (rc == 0) {
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      s->endpoints.emplace_back(ai->ai_addr, ai->ai_addrlen, ai->ai_protocol);
    }
  }
  if (result != nullptr) ::freeaddrinfo(result);
  // Once abandoned, the loop may be gone: it is not touched any more.
  if (!s->abandoned) s->done->setFromAnyThread();
}

// Runs on a thread of the C library once the lookup is over.
void onLookupDone(sigval v) {
  auto* held = static_cast<std::shared_ptr<LookupState>*>(v.sival_ptr);
  std::shared_ptr<LookupState> s = std::move(*held);
  delete held;
  addrinfo* result = std::exchange(s->cb.ar_result, nullptr);
  finishLookup(s, ::gai_error(&s->cb), result);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the threads the C library starts for
// getaddrinfo_a (they start inside the library, past its interceptors),
// and fails on the first of them that runs our code. Under it, a lookup
// runs on a thread of its own that stands in for the C library's: same
// state, same hand-over, and nobody waits for it once abandoned.
int startLookup(gaicb*, sigevent* ev) {
  auto* held = static_cast<std::shared_ptr<LookupState>*>(ev->sigev_value.sival_ptr);
  std::thread([held] {
    std::shared_ptr<LookupState> s = std::move(*held);
    delete held;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(s->host.c_str(), s->port.c_str(), &s->hints, &result);
    finishLookup(s, rc, result);
  }).detach();
  return 0;
}
int cancelLookup(gaicb*) {
  return EAI_NOTCANCELED;
}
#else
int startLookup(gaicb* cb, sigevent* ev) {
  gaicb* list[1] = {cb};
  return ::getaddrinfo_a(GAI_NOWAIT, list, 1, ev);
}
int cancelLookup(gaicb* cb) {
  return ::gai_cancel(cb);
}
#endif

Error lookupError(const std::string& host, int rc) {
  return Error::make("lookup " + host + ": " + ::gai_strerror(rc));
}

void setNoDelay(Socket& s) {
  const int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A socket operation of the connect, its failure as an error; abandoned,
// the cancellation.
Awaitable<Error> connectStep(Awaitable<std::tuple<asio::error_code>> op) {
  auto [ec] = co_await std::move(op);
  if (ec == asio::error::operation_aborted) co_return ErrCanceled();
  if (ec) co_return Error::make("connect: " + sysText(ec.value()));
  co_return Error{};
}

// A TCP connect. To a service on this machine the handshake is over by the
// time connect() returns, so the result is read at once, with no wait on
// the loop; otherwise it is awaited within the deadline.
Awaitable<Error> connectTcp(Socket& sock, const Endpoint& ep, const Deadline& deadline) {
  asio::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) co_return Error::make("connect: " + sysText(ec.value()));
  const int fd = sock.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return Error{};
  if (errno != EINPROGRESS && errno != EINTR) co_return Error::make("connect: " + sysText(errno));
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) {
    if (Error e =
            co_await within(connectStep(sock.async_wait(Socket::wait_write, asTuple)), deadline))
      co_return e;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Error::make("connect: " + sysText(err));
  co_return Error{};
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  const auto bad = [&](const char* why) {
    return Error::make("address " + std::string(hp) + ": " + why);
  };
  if (!hp.empty() && hp[0] == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return bad("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

namespace {

// An address given as numbers needs no lookup: no thread, no wait.
std::optional<std::vector<Endpoint>> numeric(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  std::vector<Endpoint> eps;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    eps.emplace_back(ai->ai_addr, ai->ai_addrlen, ai->ai_protocol);
  }
  ::freeaddrinfo(res);
  return eps;
}

}  // namespace

Awaitable<Result<std::vector<Endpoint>>> lookup(std::string host, std::string port) {
  auto s = std::make_shared<LookupState>(co_await asio::this_coro::executor);
  s->host = std::move(host);
  s->port = std::move(port);
  s->hints.ai_family = AF_UNSPEC;
  s->hints.ai_socktype = SOCK_STREAM;
  s->cb.ar_name = s->host.c_str();
  s->cb.ar_service = s->port.c_str();
  s->cb.ar_request = &s->hints;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = onLookupDone;
  s->held = new std::shared_ptr<LookupState>(s);
  ev.sigev_value.sival_ptr = s->held;
  if (const int rc = startLookup(&s->cb, &ev); rc != 0) {
    delete s->held;
    co_return lookupError(s->host, rc);
  }
  // Cancelled, on any way out before the result is in: the C library
  // finishes the lookup on its own and drops it. A request it had not
  // started yet is withdrawn, and then nothing will call back.
  struct Abandon {
    LookupState& s;
    ~Abandon() {
      std::lock_guard<std::mutex> lk(s.mu);
      if (!s.done->isSet()) {
        s.abandoned = true;
        if (cancelLookup(&s.cb) == EAI_CANCELED) delete s.held;
      }
      s.done.reset();
    }
  } abandon{*s};
  co_await s->done->wait();
  if (!s->done->isSet()) co_return ErrCanceled();
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->rc != 0) co_return lookupError(s->host, s->rc);
  co_return std::move(s->endpoints);
}

Awaitable<Result<Socket>> dialTcp(std::string_view address, Duration timeout) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  const auto failed = [&](const Error& e) { return Error::wrap(prefix + e.text(), e); };
  auto hp = splitHostPort(address);
  if (!hp.ok()) co_return failed(hp.error());
  const Deadline deadline = deadlineAfter(timeout);

  // The lookup counts against the same limit as the connect; an address
  // given as numbers needs none.
  const std::string host = hp->first.empty() ? "localhost" : hp->first;
  std::optional<Result<std::vector<Endpoint>>> eps;
  if (auto now = numeric(host, hp->second)) {
    eps.emplace(std::move(*now));
  } else {
    eps.emplace(co_await within(lookup(host, hp->second), deadline));
  }
  if (!eps->ok()) co_return failed(eps->error());

  const Executor ex = co_await asio::this_coro::executor;
  Error last = Error::make("no addresses");
  for (const Endpoint& ep : **eps) {
    Socket sock(ex);
    asio::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = Error::make("socket: " + sysText(ec.value()));
      continue;
    }
    Error e = co_await connectTcp(sock, ep, deadline);
    if (!e) {
      setNoDelay(sock);
      co_return std::move(sock);
    }
    last = e;
    if (e.is(errTimeout()) || e.hasKind(ErrKind::canceled) || e.hasKind(ErrKind::deadline)) break;
  }
  co_return failed(last);
}

Awaitable<Result<Socket>> dialUnix(std::string_view path, Duration timeout) {
  const std::string prefix = "dial unix " + std::string(path) + ": ";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) co_return Error::make(prefix + "path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  const Endpoint ep(&sa, offsetof(sockaddr_un, sun_path) + path.size(), 0);
  Socket sock(co_await asio::this_coro::executor);
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Error::make(prefix + "socket: " + sysText(ec.value()));
  if (Error e =
          co_await within(connectStep(sock.async_connect(ep, asTuple)), deadlineAfter(timeout))) {
    co_return Error::wrap(prefix + e.text(), e);
  }
  co_return std::move(sock);
}

NetAddr localAddrOf(Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

NetAddr remoteAddrOf(Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace drel
