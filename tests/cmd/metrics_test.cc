// The metrics endpoint of DREL_METRICS_ADDR: which values start it and
// which are configuration errors, what it answers to which request, and
// that scrapers who send nothing, too much or too many at once neither
// stall the loop the tunnel runs on nor pile up.

#include "cmd/drel-tiny/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "cmd/drel-tiny/metrics.h"
#include "cmd/drel-tiny/run.h"
#include "fake_process.h"
#include "sdk/tunnel_stats.h"
#include "tests/support/http_get.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;

TEST(MetricsAddress, BadValuesAreConfigurationErrorsNamingTheVariable) {
  auto busy = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  const std::string inUse = (*busy)->addr().address;
  const struct {
    std::string value;
    std::string err;
  } cases[] = {
      {"nope", "DREL_METRICS_ADDR=\"nope\" must be host:port, such as 127.0.0.1:9464"},
      {"127.0.0.1", "DREL_METRICS_ADDR=\"127.0.0.1\" must be host:port, such as 127.0.0.1:9464"},
      {"127.0.0.1:", "DREL_METRICS_ADDR=\"127.0.0.1:\" must be host:port, such as 127.0.0.1:9464"},
      {":9464", "DREL_METRICS_ADDR=\":9464\" must be host:port, such as 127.0.0.1:9464"},
      {"::1:9464", "DREL_METRICS_ADDR=\"::1:9464\" must be host:port, such as 127.0.0.1:9464"},
      {"[::1", "DREL_METRICS_ADDR=\"[::1\" must be host:port, such as 127.0.0.1:9464"},
      {"127.0.0.1:0", "DREL_METRICS_ADDR=\"127.0.0.1:0\": the port must be 1-65535"},
      {"localhost:0", "DREL_METRICS_ADDR=\"localhost:0\": the port must be 1-65535"},
      {"127.0.0.1:65536", "DREL_METRICS_ADDR=\"127.0.0.1:65536\": the port must be 1-65535"},
      {"127.0.0.1:+80", "DREL_METRICS_ADDR=\"127.0.0.1:+80\": the port must be 1-65535"},
      {"127.0.0.1:http", "DREL_METRICS_ADDR=\"127.0.0.1:http\": the port must be 1-65535"},
      {"127.0.0.1:9464\n", "DREL_METRICS_ADDR=\"127.0.0.1:9464\\n\": the port must be 1-65535"},
      {"metrics.example:9464",
       "DREL_METRICS_ADDR=\"metrics.example:9464\": the host must be an IPv4 address, an IPv6 "
       "address in brackets or localhost"},
      {inUse, "cannot serve metrics on " + inUse + " (DREL_METRICS_ADDR): Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeProcess fp;
    fp.env = {{"DREL_API_KEY", "k"}, {"DREL_METRICS_ADDR", c.value}};
    const RunSetup s = setUpRun("http", {"8080"}, fp.process());
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(fp.err, "Error: " + c.err + "\n");
    EXPECT_EQ(fp.out, "");
  }
}

// Whether something accepts TCP connections at `address`.
bool listening(const std::string& address) {
  auto c = test::dialTcp(address, 2s);
  if (!c.ok()) return false;
  (*c)->close();
  return true;
}

TEST(MetricsAddress, GoodValuesListenBeforeTheTunnelAndUnsetListensNowhere) {
  auto port = test::freePort();
  ASSERT_TRUE(port.ok()) << port.error().text();
  const std::string p = std::to_string(*port);
  const struct {
    std::string value;
    std::string reach;  // where a scraper finds it
  } cases[] = {
      {"127.0.0.1:" + p, "127.0.0.1:" + p},
      {"localhost:" + p, "127.0.0.1:" + p},
      {"[::1]:" + p, "[::1]:" + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeProcess fp;
    fp.env = {{"DREL_API_KEY", "k"}, {"DREL_METRICS_ADDR", c.value}};
    const RunSetup s = setUpRun("http", {"8080"}, fp.process());
    ASSERT_TRUE(s.ready) << fp.err;
    ASSERT_NE(s.metrics, nullptr);
    EXPECT_TRUE(listening(c.reach)) << "nothing listens at " << c.reach;
  }
  for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
    FakeProcess fp;
    fp.env = {{"DREL_API_KEY", "k"}};
    if (unset) fp.env["DREL_METRICS_ADDR"] = unset;
    const RunSetup s = setUpRun("http", {"8080"}, fp.process());
    ASSERT_TRUE(s.ready) << fp.err;
    EXPECT_EQ(s.metrics, nullptr) << "an endpoint without DREL_METRICS_ADDR";
  }
}

// A tunnel stand-in on the endpoint's loop: it is up, and counts ticks of
// 10 ms until told to stop, so that a loop held up by the endpoint shows.
struct TickingTunnel {
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
};

Awaitable<Error> tick(std::shared_ptr<TickingTunnel> t, Options o) {
  auto figures = TunnelFigures::attach(o.Stats);
  if (!figures.ok()) co_return figures.error();
  figures->up();
  for (int i = 0; i < 6000 && !t->stop.load(); ++i) {
    co_await sleepFor(10ms);
    ++t->ticks;
  }
  co_return Error{};
}

// The endpoint with the stand-in tunnel, on a loop thread of its own.
class Endpoint {
 public:
  explicit Endpoint(MetricsLimits limits) {
    auto port = test::freePort();
    EXPECT_TRUE(port.ok()) << port.error().text();
    address_ = "127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
    auto listener = MetricsListener::open(address_);
    EXPECT_TRUE(listener.ok()) << listener.error().text();
    if (!listener.ok()) return;
    std::shared_ptr<MetricsListener> l = std::move(*listener);
    const ForwardFn fake = [t = tunnel_](std::string, Options o) { return tick(t, std::move(o)); };
    auto stats = std::make_shared<TunnelStats>();
    thread_ = std::thread([forward = metricsForward(fake, l, stats, limits), stats] {
      Options o;
      o.Stats = stats;
      asio::io_context io(1);
      asio::co_spawn(io, forward("127.0.0.1:1", o), asio::detached);
      io.run();
    });
  }
  ~Endpoint() {
    tunnel_->stop = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  int ticks() const { return tunnel_->ticks.load(); }

 private:
  std::string address_;
  std::shared_ptr<TickingTunnel> tunnel_ = std::make_shared<TickingTunnel>();
  std::thread thread_;
};

TEST(MetricsEndpoint, AnswersByPathAndMethod) {
  Endpoint endpoint(MetricsLimits{});
  const struct {
    const char* name;
    std::string request;
    std::string status;  // the answer's first line
    bool figures;        // with the figures as its body
  } cases[] = {
      {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HTTP/1.0 with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", true},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"longer path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"prefix", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST elsewhere", "POST /push HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       false},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"other protocol", "GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"extra word", "GET /metrics HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"garbage", "\x16\x03\x01\x02\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = test::httpExchange(endpoint.address(), c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.starts_with("# HELP drel_tunnel_state "), c.figures) << answer;
    if (c.figures) {
      EXPECT_NE(body.find("drel_tunnel_state{state=\"connected\"} 1\n"), std::string::npos)
          << "not the tunnel's figures: " << body;
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
    }
    if (c.status.ends_with("200 OK")) {
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos)
          << answer;
    }
    if (c.status.ends_with("405 Method Not Allowed")) {
      EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
    }
  }
}

// Reads what the peer sends until it closes or `limit` passes; "<open>"
// when it was still open then.
std::string untilClosed(test::Conn& c, Duration limit) {
  c.setDeadline(Clock::now() + limit);
  std::string got;
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto n = c.read(buf);
    if (!n.ok()) return n.error().is(errTimeout()) ? "<open>" : got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return got;
}

TEST(MetricsEndpoint, HostileScrapersNeitherStallTheTunnelNorPileUp) {
  MetricsLimits limits;
  limits.exchange = 1s;
  limits.maxRequest = 1024;
  limits.maxScrapers = 2;
  Endpoint endpoint(limits);

  // A head longer than the limit is answered without being read to its end.
  const std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(4096, 'x') + "\r\n\r\n";
  const std::string tooLong = test::httpExchange(endpoint.address(), huge);
  EXPECT_TRUE(tooLong.starts_with("HTTP/1.1 431 ")) << tooLong;

  // Two scrapers that send nothing hold every place; a third, and a
  // well-behaved one, are closed at once without an answer.
  std::vector<test::ConnPtr> silent;
  for (int i = 0; i < 2; ++i) {
    auto c = test::dialTcp(endpoint.address(), 2s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    silent.push_back(*c);
  }
  // (The endpoint has taken both once it answers a third at all.)
  auto third = test::dialTcp(endpoint.address(), 2s);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(untilClosed(**third, 500ms), "") << "a third scraper was served or kept waiting";
  const int ticksBefore = endpoint.ticks();
  // Their time is up: each is closed without a byte, and the tunnel's
  // loop went on meanwhile.
  for (auto& c : silent) EXPECT_EQ(untilClosed(*c, 5s), "") << "a silent scraper was kept";
  EXPECT_GT(endpoint.ticks(), ticksBefore) << "the loop stood still while scrapers were silent";
  // A slow one that sends its head a byte at a time is cut off at the limit
  // all the same.
  auto slow = test::dialTcp(endpoint.address(), 2s);
  ASSERT_TRUE(slow.ok());
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    const std::uint8_t b = 'G';
    cut = static_cast<bool>((*slow)->write({&b, 1}));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cut) << "a scraper sending a byte every 10 ms was never cut off";
  (*slow)->close();
  // Places free again: a scrape is answered.
  const std::string answer =
      test::httpExchange(endpoint.address(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST(MetricsText, HistogramBucketsCountUpToTheirBound) {
  StatsSnapshot s;
  s.KeepAliveRTTs.Counts[0] = 1;  // <= 1 ms
  s.KeepAliveRTTs.Counts[3] = 2;  // <= 10 ms
  s.KeepAliveRTTs.Counts.back() = 1;
  s.KeepAliveRTTs.Sum = 30500us;
  const std::string text = metricsText(s);
  for (const std::string line : {
           "drel_keepalive_round_trip_seconds_bucket{le=\"0.001\"} 1\n",
           "drel_keepalive_round_trip_seconds_bucket{le=\"0.005\"} 1\n",
           "drel_keepalive_round_trip_seconds_bucket{le=\"0.01\"} 3\n",
           "drel_keepalive_round_trip_seconds_bucket{le=\"10\"} 3\n",
           "drel_keepalive_round_trip_seconds_bucket{le=\"+Inf\"} 4\n",
           "drel_keepalive_round_trip_seconds_sum 0.0305\n",
           "drel_keepalive_round_trip_seconds_count 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << "in:\n" << text;
  }
}

}  // namespace
}  // namespace drel::cli
