/*
 * Answers scrapes over HTTP beside a running tunnel. MetricsListener::open parses the address and
 * binds the socket up front; metricsForward wraps a forward function so that running it takes the
 * descriptor out of the listener and passes it on to serve. serve accepts connections and spawns a
 * scrape for those within the limit, which bounds exchange in time; exchange reads the request's
 * head and sends what metricsAnswer makes of it. The ended signal stops both the accepting and the
 * scrapes under way, and the descriptor can be taken only once.
 */
#include "cmd/drel-tiny/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cmd/drel-tiny/addr.h"
#include "cmd/drel-tiny/metrics.h"
#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/base/text.h"

namespace drel::cli {

namespace {

using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct ListenAddr {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
};

// A port from 1 to 65535, in at most five decimal digits.
std::optional<std::uint16_t> listenPort(std::string_view s) {
  // The length is checked first, so 000080 is refused although its number is in range. Port 0 is
  // refused because binding to it would let the system pick one.
  const auto port = s.size() <= 5 ? portNumber(s) : std::nullopt;
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// Errors name the variable and what is wrong with its value.
Result<ListenAddr> parseListenAddr(std::string_view value) {
  auto hp = splitHostPort(value);
  // An empty host, as in :9464, is refused, so listening on all interfaces has to be asked for
  // with an address such as 0.0.0.0.
  if (!hp.ok() || hp->first.empty() || hp->second.empty()) {
    return Error::make(
        format("DREL_METRICS_ADDR=%q must be host:port, such as 127.0.0.1:9464", {value}));
  }
  const auto port = listenPort(hp->second);
  if (!port) {
    return Error::make(format("DREL_METRICS_ADDR=%q: the port must be 1-65535", {value}));
  }
  const std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  ListenAddr a;
  // Both pointers view the same storage, and the family is set only once an address has parsed.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    a.size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    a.size = sizeof *v6;
  } else {
    return Error::make(format(
        "DREL_METRICS_ADDR=%q: the host must be an IPv4 address, an IPv6 address in brackets or "
        "localhost",
        {value}));
  }
  return a;
}

// --- Answers.

std::string answer(std::string_view status, std::string_view contentType, std::string_view body,
                   bool withBody, std::string_view extraHeaders = {}) {
  // The length is the body's even when the body is left out, so HEAD announces the same length as
  // GET. Each extra header must bring its own line end.
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: " + std::string(contentType) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(extraHeaders) + "Connection: close\r\n\r\n";
  if (withBody) out += body;
  return out;
}

std::string plain(std::string_view status, std::string_view extraHeaders = {}) {
  // The body: the status's words and a line feed.
  const std::string body = std::string(status.substr(status.find(' ') + 1)) + "\n";
  return answer(status, "text/plain; charset=utf-8", body, true, extraHeaders);
}

// Where the head ends (the blank line), or npos.
std::size_t headEnd(std::string_view data) {
  const auto crlf = data.find("\r\n\r\n");
  const auto lf = data.find("\n\n");
  // npos is the largest value, so min gives the earlier of the two blank lines, or npos when there
  // is neither.
  return std::min(crlf, lf);
}

// --- Serving.

// One scrape connection: its request's head, the answer, and the end of
// the connection. The caller bounds it in time.
Awaitable<void> exchange(Tcp::socket& sock, const TunnelStats& stats, std::size_t maxRequest) {
  std::string buf(maxRequest, '\0');
  std::size_t have = 0;
  std::string out;
  for (;;) {
    // Checked before reading, because a full buffer leaves a read of zero bytes. A head that ends
    // exactly at the limit was already answered below.
    if (have == buf.size()) {
      out = plain("431 Request Header Fields Too Large");
      break;
    }
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), asTuple);
    if (ec) co_return;
    have += n;
    // The whole buffer is searched after each read, as the blank line may arrive split over two.
    const std::size_t end = headEnd(std::string_view(buf.data(), have));
    if (end != std::string_view::npos) {
      out = metricsAnswer(std::string_view(buf.data(), end), stats);
      break;
    }
  }
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(out), asTuple);
  if (wec) co_return;
  // What the scraper still sends is read and dropped until it closes, so
  // that closing does not reset the connection under the answer.
  asio::error_code ec;
  sock.shutdown(Tcp::socket::shutdown_send, ec);
  // The count bounds what is dropped: at most 16 reads of maxRequest bytes, 131072 with the
  // default limit.
  for (int i = 0; i < 16; ++i) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asTuple);
    if (rec) break;
  }
}

// One scrape within the time limit, or until the endpoint ends.
Awaitable<void> scrape(Tcp::socket sock, std::shared_ptr<const TunnelStats> stats,
                       MetricsLimits limits, Signal ended) {
  // Named: GCC 12 mishandles temporaries in a co_await's operand.
  Awaitable<void> work = exchange(sock, *stats, limits.maxRequest);
  Awaitable<Error> limited = within(std::move(work), limits.exchange);
  // Whichever ends first decides. The error from the time limit is not used, as the socket is
  // closed in the same way afterwards.
  co_await (ended.wait() || std::move(limited));
  asio::error_code ec;
  sock.close(ec);
}

// Takes scrape connections on `fd` until `ended` is set.
Awaitable<void> serve(int fd, std::shared_ptr<const TunnelStats> stats, MetricsLimits limits,
                      Signal ended) {
  const Executor ex = co_await asio::this_coro::executor;
  // Only the descriptor is passed in, so its address family is asked of the system; assign needs
  // it.
  sockaddr_storage own{};
  socklen_t ownSize = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize);
  Tcp::acceptor acceptor(ex);
  asio::error_code ec;
  // Once assigned, the descriptor belongs to the acceptor, which closes it; if that fails it is
  // still ours to close.
  acceptor.assign(own.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
  if (ec) {
    // Without the endpoint the tunnel goes on.
    ::close(fd);
    co_return;
  }
  TaskGroup scrapes(ex);
  while (!ended.isSet()) {
    auto r = co_await (ended.wait() || acceptor.async_accept(asTuple));
    if (r.index() == 0) break;
    auto [aec, sock] = std::move(std::get<1>(r));
    // The pause keeps a lasting failure from spinning the loop, and the end of the tunnel cuts it
    // short.
    if (aec) {
      // Out of descriptors, say: the connection waits in the backlog.
      co_await (ended.wait() || sleepFor(100ms));
      continue;
    }
    if (scrapes.size() >= limits.maxScrapers) {
      sock.close(ec);
      continue;
    }
    scrapes.spawn(scrape(std::move(sock), stats, limits, ended));
  }
  // Scrapes still running see ended too and finish early; serve waits for them before it returns.
  co_await scrapes.join();
}

Awaitable<Error> withMetrics(ForwardFn forward, std::shared_ptr<MetricsListener> listener,
                             std::shared_ptr<const TunnelStats> stats, MetricsLimits limits,
                             std::string addr, Options options) {
  const int fd = listener->take();
  // The descriptor was already taken, so the tunnel runs without the endpoint.
  if (fd < 0) co_return co_await forward(std::move(addr), std::move(options));
  // Named: GCC 12 mishandles temporaries in a co_await's operand.
  std::function<Awaitable<void>(Signal)> endpoint = [fd, stats, limits](Signal ended) {
    return serve(fd, stats, limits, ended);
  };
  co_return co_await forwardBeside(forward, std::move(addr), std::move(options),
                                   std::move(endpoint));
}

}  // namespace

Result<std::unique_ptr<MetricsListener>> MetricsListener::open(std::string_view value) {
  const auto addr = parseListenAddr(value);
  if (!addr.ok()) return addr.error();
  // Non-blocking for the event loop, and closed on exec so that a program started from this one
  // does not inherit it.
  const int fd = ::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->storage), addr->size) != 0 ||
        ::listen(fd, 16) != 0) {
      // Saved before close, which may change errno.
      err = errno;
      ::close(fd);
    }
  }
  if (err != 0) {
    return Error::make(
        format("cannot serve metrics on %s (DREL_METRICS_ADDR): %s", {value, sysText(err)}));
  }
  return std::unique_ptr<MetricsListener>(new MetricsListener(fd));
}

MetricsListener::~MetricsListener() {
  if (fd_ >= 0) ::close(fd_);
}

int MetricsListener::take() {
  // Leaves -1 behind, so the destructor does not close a descriptor that has a new owner.
  return std::exchange(fd_, -1);
}

std::string metricsAnswer(std::string_view head, const TunnelStats& stats) {
  const std::string_view line = head.substr(0, head.find('\n'));
  const std::string_view requestLine =
      line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so the line splits into method, target and version.
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos ||
      !requestLine.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return plain("400 Bad Request");
  }
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is cut off first, so /metrics?x=1 matches. The path is tested before the method:
  // POST /other gets 404 and POST /metrics gets 405.
  if (target.substr(0, target.find('?')) != "/metrics") return plain("404 Not Found");
  if (method != "GET" && method != "HEAD") {
    return plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  }
  const std::string body = metricsText(stats.Snapshot());
  return answer("200 OK", kMetricsContentType, body, method == "GET");
}

ForwardFn metricsForward(ForwardFn forward, std::shared_ptr<MetricsListener> listener,
                         std::shared_ptr<const TunnelStats> stats, MetricsLimits limits) {
  return [forward = std::move(forward), listener, stats = std::move(stats), limits](
             std::string addr, Options options) {
    return withMetrics(forward, listener, stats, limits, std::move(addr), std::move(options));
  };
}

}  // namespace drel::cli
