#pragma once
// The metrics endpoint that DREL_METRICS_ADDR switches on: Prometheus'
// text format at /metrics over plain HTTP, served on the tunnel's own loop
// beside it, with no thread of its own.
//
// A scraper gets one answer per connection. Whatever it sends or fails to
// send, it cannot stall the tunnel or grow its memory: a request's head is
// read up to a size, the whole exchange has a time limit, and only so many
// scrape connections are served at once (more are closed at once).

#include <drel/asio.h>
#include <drel/drel.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/drel-tiny/beside.h"

namespace drel::cli {

struct MetricsLimits {
  Duration exchange = std::chrono::seconds(10);  // a scrape's request and answer
  std::size_t maxRequest = 8 * 1024;             // bytes of a request's head
  std::size_t maxScrapers = 8;                   // scrape connections served at once
};

// A listening socket for the endpoint, made before the tunnel starts so
// that an address in use is a start-up error.
class MetricsListener {
 public:
  // For the value of DREL_METRICS_ADDR: host:port, where the host is an
  // IPv4 address, an IPv6 address in brackets or localhost (127.0.0.1),
  // and the port a number from 1 to 65535. Errors name the variable: an
  // address that cannot be parsed, or one that cannot be listened on (in
  // use, not this machine's).
  static Result<std::unique_ptr<MetricsListener>> open(std::string_view value);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The descriptor, for the loop to take over; -1 once taken.
  int take();

 private:
  explicit MetricsListener(int fd) : fd_(fd) {}
  int fd_;
};

// The answer, status line to body, to a request's head (the request line
// and header lines, up to the blank line): the figures from `stats` for
// GET or HEAD /metrics, 404 for another path, 405 for another method on
// it, 400 for what is not an HTTP/1.x request.
std::string metricsAnswer(std::string_view head, const TunnelStats& stats);

// `forward`, with the endpoint on `listener` served beside the tunnel on
// the same loop until the tunnel ends. The figures are those of `stats`,
// the tunnel's.
ForwardFn metricsForward(ForwardFn forward, std::shared_ptr<MetricsListener> listener,
                         std::shared_ptr<const TunnelStats> stats, MetricsLimits limits = {});

}  // namespace drel::cli
