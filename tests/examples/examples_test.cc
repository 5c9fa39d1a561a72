// The example programs, run as a user who copied them would run them:
// against a control plane in this process and OpenSSH's sshd as the edge
// node, with the key in the environment. Each brings its tunnels up,
// serves the local page through them, and Ctrl-C ends it with status 0.
// Needs root (sshd and its test user); without it the test fails.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/http_get.h"
#include "tests/support/tunnel_stack.h"

namespace drel::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "example-Key-Jr5w2Qa9";
const std::string kPublicURL = "https://demo.drel.test";

TEST(Examples, ServeUntilCtrlCAndExitWithZero) {
  const struct {
    const char* name;
    const char* path;
    int addresses;                     // the page's address, given this many times
    std::vector<std::string> upLines;  // what shows that every tunnel is up
  } cases[] = {
      {"forward", DREL_FORWARD_PATH, 1, {"connected " + kPublicURL + "\n"}},
      {"forward_async",
       DREL_FORWARD_ASYNC_PATH,
       2,
       {"web: connected " + kPublicURL + "\n", "tcp: connected " + kPublicURL + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelStackOptions opts;
    opts.apiKey = kKey;
    opts.publicURL = kPublicURL;
    auto stack = TunnelStack::start(opts);
    ASSERT_TRUE(stack.ok()) << stack.error().text();
    const std::vector<std::string> args(c.addresses,
                                        "127.0.0.1:" + std::to_string((*stack)->webPort()));
    std::string failure;
    auto child = Child::start(c.path, args,
                              {"DREL_ADDR=" + (*stack)->controlPlaneURL(), "DREL_API_KEY=" + kKey},
                              &failure);
    ASSERT_NE(child, nullptr) << failure;

    auto allUp = [&](const std::string&, const std::string& err) {
      for (const std::string& line : c.upLines) {
        if (err.find(line) == std::string::npos) return false;
      }
      return true;
    };
    ASSERT_TRUE(child->waitFor(allUp, 20s)) << "not every tunnel came up; standard error:\n"
                                            << child->err();
    const int port = (*stack)->waitForwardPort(5s);
    ASSERT_NE(port, 0) << (*stack)->node().log();
    const std::string answer = httpGet("127.0.0.1:" + std::to_string(port), "demo.drel.test");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello through the tunnel\n")) << answer;

    child->signal(SIGINT);
    const ChildOutcome r = child->finish(20s);
    EXPECT_FALSE(r.timedOut) << "Ctrl-C did not end it; standard error:\n" << r.err;
    EXPECT_EQ(r.status, 0) << "standard error:\n" << r.err;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << "the key was printed:\n" << r.err;
  }
}

}  // namespace
}  // namespace drel::test
