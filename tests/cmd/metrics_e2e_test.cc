// The metrics endpoint of the real program, read as users read it: through
// a real Prometheus server that scrapes it while public connections open
// and close through a tunnel to a real sshd. Needs root (sshd) and the
// prometheus package; without them the test fails.

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "tests/support/child.h"
#include "tests/support/http_get.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/prometheus.h"
#include "tests/support/tunnel_stack.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, PrometheusFollowsOpenConnectionsThroughTheTunnel) {
  test::TunnelStackOptions opts;
  opts.apiKey = "metrics-Key-7f3Q";
  auto stack = test::TunnelStack::start(opts);
  ASSERT_TRUE(stack.ok()) << stack.error().text();
  auto port = test::freePort();
  ASSERT_TRUE(port.ok()) << port.error().text();
  const std::string endpoint = "127.0.0.1:" + std::to_string(*port);
  std::string failure;
  auto child = test::Child::start(DREL_TINY_PATH, {"http", std::to_string((*stack)->webPort())},
                                  {"DREL_ADDR=" + (*stack)->controlPlaneURL(),
                                   "DREL_API_KEY=" + opts.apiKey, "DREL_METRICS_ADDR=" + endpoint},
                                  &failure);
  ASSERT_NE(child, nullptr) << failure;
  const int forward = (*stack)->waitForwardPort(20s);
  ASSERT_NE(forward, 0) << "the tunnel did not come up: " << child->err();

  auto prometheus = test::Prometheus::start(endpoint);
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().text();
  const test::Prometheus& p = **prometheus;
  ASSERT_EQ(p.waitFor("up{job=\"drel-tiny\"}", "1", 30s), "1") << p.log();
  EXPECT_EQ(p.waitFor("drel_tunnel_state{state=\"connected\"}", "1", 10s), "1");
  EXPECT_EQ(p.waitFor("drel_connections_open", "0", 10s), "0");

  // Public connections open through the tunnel (each piped to the web
  // page, which waits for a request), then close one after another.
  std::vector<test::ConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = test::dialTcp("127.0.0.1:" + std::to_string(forward), 5s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conns.push_back(*c);
  }
  EXPECT_EQ(p.waitFor("drel_connections_open", "3", 10s), "3");
  conns[0]->close();
  EXPECT_EQ(p.waitFor("drel_connections_open", "2", 10s), "2");
  for (auto& c : conns) c->close();
  EXPECT_EQ(p.waitFor("drel_connections_open", "0", 10s), "0");
  EXPECT_EQ(p.waitFor("drel_connections_accepted_total", "3", 10s), "3");

  // Prometheus' own checker takes the text as it stands.
  const std::string answer =
      test::httpExchange(endpoint, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  auto checked = test::run({"/usr/bin/promtool", "check", "metrics"},
                           answer.substr(answer.find("\r\n\r\n") + 4), 20s);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->exitStatus, 0) << checked->output;

  // What the program prints is what it prints without the endpoint.
  child->signal(SIGTERM);
  const test::ChildOutcome r = child->finish(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Forwarding https://demo.drel.test -> 127.0.0.1:" +
                       std::to_string((*stack)->webPort()) + "\n");
  // And once it has ended, nothing listens there.
  EXPECT_FALSE(test::dialTcp(endpoint, 2s).ok()) << "the endpoint outlived the program";
}

}  // namespace
}  // namespace drel::cli
