// Options at their edges: the start-up checks and defaults, the end of
// Forward's scope during start-up, and through Forward against the local
// stack the extreme start-up time limits and the limit on open public
// connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "sdk/api_proxy.h"
#include "sdk/base/url.h"
#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"
#include "tests/support/http_server.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::Running;
using test::Stack;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // Absent `value`: unset.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a tunnel of these options fails with at start-up; one that comes up
// is ended at once and reported as a failure of its own.
Awaitable<Error> startUpError(Options o) {
  std::function<void(Event)> record = std::move(o.OnEvent);
  auto up = std::make_shared<bool>(false);
  o.OnEvent = [record, up](Event e) {
    if (e.Type == EventType::Connected) *up = true;
    if (record) record(std::move(e));
  };
  Error e = co_await forward("127.0.0.1:9", std::move(o), TunnelTuning{});
  if (*up) co_return Error::make("the tunnel came up");
  co_return e;
}

// The answer of a control plane that refuses every key.
constexpr const char* kRefused = "drel: invalid API key (request id r1)";

TEST(StartUpOptions, ChecksInOrderWithExactTexts) {
  auto cp = test::HTTPServer::start([](const test::HTTPRequest&) {
    return test::reply(401,
                       R"({"code":"Unauthorized","error":"invalid API key","request_id":"r1"})");
  });
  ASSERT_TRUE(cp.ok()) << cp.error().text();
  const std::string good = (*cp)->url();
  const struct Case {
    const char* what;
    std::string apiKey;
    std::optional<std::string> envKey;  // DREL_API_KEY; absent: unset
    std::string protocol;
    std::string serverURL;
    std::string clientName;
    std::string text;  // what start-up fails with
    // For options that pass: the connect call's token and User-Agent.
    std::string token = {};
    std::string userAgent = {};
  } cases[] = {
      {"no key anywhere, checked before all else", "", std::nullopt, "HTTP", "ftp://x", "a\t",
       "drel: API key is required: set Options.APIKey or DREL_API_KEY"},
      {"an empty DREL_API_KEY is no key", "", "", "http", good, "n",
       "drel: API key is required: set Options.APIKey or DREL_API_KEY"},
      {"key from DREL_API_KEY", "", "env-key", "http", good, "n", kRefused, "env-key", "n"},
      {"the options' key before DREL_API_KEY", "opt-key", "env-key", "http", good, "n", kRefused,
       "opt-key", "n"},
      {"protocol in capitals, checked before the URL", "k", std::nullopt, "HTTP", "ftp://x", "n",
       R"(drel: unsupported protocol "HTTP")"},
      {"empty protocol", "k", std::nullopt, "", good, "n", R"(drel: unsupported protocol "")"},
      {"protocol with a line feed", "k", std::nullopt, "tcp\n", good, "n",
       R"(drel: unsupported protocol "tcp\n")"},
      {"protocol tcp", "k", std::nullopt, "tcp", good, "n", kRefused, "k", "n"},
      {"URL of another scheme, checked before the client name", "k", std::nullopt, "http",
       "ftp://cp.example", "a\t",
       R"(drel: invalid server URL "ftp://cp.example": want https://host)"},
      {"URL without host", "k", std::nullopt, "http", "http://", "n",
       R"(drel: invalid server URL "http://": want https://host)"},
      {"URL that does not parse", "k", std::nullopt, "http", "http://[::1", "n",
       R"(drel: invalid server URL: parse "http://[::1": missing ']' in host)"},
      {"client name with a tab", "k", std::nullopt, "http", good, "a\t",
       "drel: ClientName must not contain control characters"},
      {"client name with DEL", "k", std::nullopt, "http", good, "a\x7f",
       "drel: ClientName must not contain control characters"},
      {"client name with U+0085", "k", std::nullopt, "http", good, "a\xc2\x85",
       "drel: ClientName must not contain control characters"},
      {"client name with U+009F", "k", std::nullopt, "http", good, "a\xc2\x9f",
       "drel: ClientName must not contain control characters"},
      {"client name with U+00A0", "k", std::nullopt, "http", good, "a\xc2\xa0", kRefused, "k",
       "a\xc2\xa0"},
      {"client name with a lone byte 0x85", "k", std::nullopt, "http", good, "a\x85", kRefused, "k",
       "a\x85"},
      {"client name with \u00e9", "k", std::nullopt, "http", good, "caf\xc3\xa9", kRefused, "k",
       "caf\xc3\xa9"},
      {"empty client name", "k", std::nullopt, "http", good, "", kRefused, "k", "drelkit/0.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    env.set("DREL_API_KEY", c.envKey);
    Options o;
    o.APIKey = c.apiKey;
    o.Protocol = c.protocol;
    o.ServerURL = c.serverURL;
    o.ClientName = c.clientName;
    const std::size_t before = (*cp)->requests().size();
    const Error err = test::runLoop(startUpError(o));
    EXPECT_EQ(err.text(), c.text);
    const auto reqs = (*cp)->requests();
    if (c.token.empty()) {
      EXPECT_EQ(reqs.size(), before) << "a refused option reached the control plane";
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(test::jsonMember(reqs.back().body, "token"), "\"" + c.token + "\"");
    EXPECT_EQ(reqs.back().header("User-Agent"), c.userAgent);
  }
}

TEST(StartUpOptions, EmptyServerURLGoesToTheDefaultControlPlane) {
  // The default control plane is reached through a proxy in the test, which
  // refuses the tunnel it is asked for and records the request.
  auto proxy = test::HTTPServer::start([](const test::HTTPRequest&) { return test::reply(403); });
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  // The proxy variables are read once: again now, and after the test.
  struct Reread {
    ~Reread() { rereadProxyEnvironment(); }
  } reread;
  EnvGuard env;
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) env.set(n, "");
  env.set("HTTPS_PROXY", (*proxy)->url());
  rereadProxyEnvironment();
  Options o;
  o.APIKey = "k";
  o.Protocol = "http";
  o.ConnectTimeout = 300ms;
  const Error err = test::runLoop(startUpError(o));
  EXPECT_TRUE(err.is(ErrDeadlineExceeded())) << err.text();
  const auto reqs = (*proxy)->requests();
  ASSERT_FALSE(reqs.empty()) << "nothing reached the proxy: " << err.text();
  EXPECT_EQ(reqs[0].method, "CONNECT");
  const auto def = parseURL(DefaultServerURL);
  ASSERT_TRUE(def.ok()) << def.error().text();
  EXPECT_EQ(reqs[0].target, def->hostname() + ":" + (def->port().empty() ? "443" : def->port()));
}

// The blocking Forward's scope ends a tunnel that is not up yet with the
// scope's own error: here its deadline (TunnelTest.CancelledDuringStartUp
// has its cancellation).
TEST(StartUpOptions, ScopeDeadlineDuringStartUpIsItsError) {
  test::HTTPReply hang;
  hang.hang = true;
  auto cp = test::HTTPServer::start([hang](const test::HTTPRequest&) { return hang; });
  ASSERT_TRUE(cp.ok()) << cp.error().text();
  Options o;
  o.APIKey = "k";
  o.Protocol = "http";
  o.ServerURL = (*cp)->url();
  TunnelTuning tuning;
  tuning.http.callTimeout = 30s;
  auto [scope, cancel] = Scope::root().withTimeout(100ms);
  const auto t0 = Clock::now();
  const Error err = Forward(scope, "127.0.0.1:9", o, tuning);
  EXPECT_LT(Clock::now() - t0, 2s) << "the call in flight was not abandoned";
  EXPECT_EQ(err.text(), "drel: context deadline exceeded");
  EXPECT_TRUE(err.is(ErrDeadlineExceeded()));
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(OptionsTest, ExtremeConnectTimeoutsMeanNoLimit) {
  const struct {
    const char* what;
    Duration timeout;
  } cases[] = {
      {"the largest duration", Duration::max()},
      {"the most negative duration", Duration::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack = Stack::start();
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    EventLog log;
    Options o = stack->options(log);
    o.ConnectTimeout = c.timeout;
    Running run(*stack, log, echo->address(), stack->tuning(), o);
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout)
        << "Forward returned: " << run.result.get().text();
    EXPECT_EQ(test::echoed(stack->forwardAddress(), "up"), "up");
    EXPECT_FALSE(run.stop());
  }
}

TEST_F(OptionsTest, MaxConnectionsRefusesTheNextWhileTheLimitIsOpen) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  Options o = stack->options(log);
  o.MaxConnections = 3;
  Running run(*stack, log, echo->address(), stack->tuning(), o);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  const std::string forward = stack->forwardAddress();

  std::vector<test::ConnPtr> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(test::publicConnect(forward));
    ASSERT_TRUE(open.back());
    const std::string msg = "connection " + std::to_string(i);
    ASSERT_EQ(test::echoedOn(*open.back(), msg), msg);
  }
  // A fourth at the same time: the node's channel for it is refused, and
  // the node drops it without a byte.
  test::ConnPtr fourth = test::publicConnect(forward);
  ASSERT_TRUE(fourth);
  std::uint8_t byte;
  EXPECT_FALSE(fourth->read({&byte, 1}).ok()) << "the fourth connection got through";
  fourth->close();
  EXPECT_EQ(echo->accepted(), 3) << "the fourth reached the local service";
  // The three carry data all along.
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "still " + std::to_string(i);
    EXPECT_EQ(test::echoedOn(*open[i], msg), msg);
  }
  // Once one of them is closed, a new one is taken again (as soon as the
  // tunnel has seen the close).
  open[0]->close();
  const bool again =
      test::eventually([&] { return test::echoed(forward, "a new one") == "a new one"; }, 5s);
  EXPECT_TRUE(again) << "no new connection after one of three closed";
  EXPECT_EQ(log.count("reconnecting"), 0) << "events:" << log.describe();
  EXPECT_FALSE(run.stop());
}

}  // namespace
}  // namespace drel
