// Proxy selection, as a table, and end to end through tinyproxy.

#include <gtest/gtest.h>

#include <cstdlib>

#include "sdk/api.h"
#include "sdk/api_proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/loop.h"
#include "tests/support/tinyproxy.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(ProxyFor, Table) {
  const ProxyEnv env{"http://hp:3128", "https://sp:443", ""};
  struct Case {
    ProxyEnv env;
    std::string url;
    std::string want;  // empty: direct
  } cases[] = {
      {env, "http://api.example/v1", "http://hp:3128"},
      {env, "https://api.example/v1", "https://sp:443"},
      {env, "HTTPS://API.example", "https://sp:443"},
      {{"", "", ""}, "https://api.example", ""},
      {{"http://hp:3128", "", ""}, "https://api.example", ""},  // no fallback across schemes
      // Never proxied: localhost and loopback addresses.
      {env, "https://localhost:8443", ""},
      {env, "http://127.0.0.1:8080", ""},
      {env, "http://127.8.9.10", ""},
      {env, "http://[::1]:80", ""},
      {env, "http://[::ffff:127.0.0.1]:80", ""},
      {env, "http://localhost.example", "http://hp:3128"},
      {env, "http://128.0.0.1", "http://hp:3128"},
      // Values without a scheme, or with one a proxy cannot have.
      {{"proxy.local:3128", "", ""}, "http://a.example", "http://proxy.local:3128"},
      {{"10.0.0.1:3128", "", ""}, "http://a.example", "http://10.0.0.1:3128"},
      {{"", "socks5://s:1080", ""}, "https://a.example", "socks5h://s:1080"},
      {{"", "ftp://p:21", ""}, "https://a.example", "http://ftp://p:21"},
      {{"", "http://u:p@sp:8080", ""}, "https://a.example", "http://u:p@sp:8080"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    auto p = proxyFor(c.env, *u);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->value_or(""), c.want) << c.url << " via " << c.env.httpsProxy;
  }
}

TEST(ProxyFor, NoProxy) {
  struct Case {
    std::string noProxy;
    std::string url;
    bool direct;
  } cases[] = {
      {"*", "https://api.example", true},
      {"other.example, *", "https://api.example", true},
      {"api.example", "https://api.example", true},
      {"api.example", "https://eu.api.example", true},
      {"api.example", "https://xapi.example", false},
      {".api.example", "https://api.example", false},
      {".api.example", "https://eu.api.example", true},
      {"*.api.example", "https://eu.api.example", true},
      {"  API.Example  ,", "https://api.example", true},
      {"api.example", "https://API.EXAMPLE", true},
      {"api.example:443", "https://api.example", true},
      {"api.example:8443", "https://api.example", false},
      {"api.example:8443", "https://api.example:8443", true},
      {"api.example:80", "http://api.example", true},
      {"10.0.0.0/8", "https://10.1.2.3", true},
      {"10.0.0.0/8", "https://11.1.2.3", false},
      {"10.0.0.0/8", "https://api.example", false},
      {"10.1.2.3", "https://10.1.2.3:9", true},
      {"10.1.2.3:9", "https://10.1.2.3:9", true},
      {"10.1.2.3:9", "https://10.1.2.3:10", false},
      {"2001:db8::/32", "https://[2001:db8::5]", true},
      {"2001:db8::/32", "https://[2001:db9::5]", false},
      {"[2001:db8::5]:443", "https://[2001:db8::5]", true},
      {"2001:db8::5", "https://[2001:db8::5]", true},
      {"10.0.0.0/8", "https://[::ffff:10.0.0.1]", true},
      {"", "https://api.example", false},
      {",,", "https://api.example", false},
      {":443", "https://api.example", false},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    const ProxyEnv env{"http://hp:3128", "http://sp:3128", c.noProxy};
    auto p = proxyFor(env, *u);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(!p->has_value(), c.direct) << c.noProxy << " / " << c.url;
  }
}

// An unusable proxy value fails only the requests that would go through it.
TEST(ProxyFor, UnusableValueMattersOnlyWhenUsed) {
  ProxyEnv env{"", "%zz:1", "direct.example"};
  env.httpsProxyName = "https_proxy";
  struct Case {
    std::string url;
    std::string error;  // empty: a direct connection
  } cases[] = {
      {"https://a.example",
       R"(drel: invalid proxy URL in https_proxy "%zz:1": invalid URL escape "%zz")"},
      {"https://localhost:8443", ""},
      {"https://127.0.0.1", ""},
      {"https://direct.example", ""},
      {"http://a.example", ""},  // HTTP_PROXY is unset
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    auto p = proxyFor(env, *u);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().text();
      EXPECT_FALSE(p->has_value()) << c.url;
    } else {
      ASSERT_FALSE(p.ok()) << c.url;
      EXPECT_EQ(p.error().text(), c.error) << c.url;
    }
  }
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    rereadProxyEnvironment();
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, UpperCaseWinsAndIsReadOnce) {
  EnvGuard env;
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) env.set(n, "");
  env.set("https_proxy", "http://lower:1");
  env.set("HTTPS_PROXY", "http://upper:1");
  env.set("no_proxy", "api.example");
  rereadProxyEnvironment();
  auto u = parseURL("https://api.example");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(proxyFromEnvironment(*u)->has_value());  // lower-case no_proxy applies
  auto other = parseURL("https://other.example");
  EXPECT_EQ(proxyFromEnvironment(*other)->value_or(""), "http://upper:1");

  // Later changes are not seen until the variables are read again.
  env.set("HTTPS_PROXY", "");
  EXPECT_EQ(proxyFromEnvironment(*other)->value_or(""), "http://upper:1");
  rereadProxyEnvironment();
  EXPECT_EQ(proxyFromEnvironment(*other)->value_or(""), "http://lower:1");
}

// A proxy variable whose value is not a proxy URL fails the call, naming
// the variable and never showing a password, instead of sending the call
// around the proxy. The target "api.localhost" is loopback to the HTTP
// client but not to the proxy choice, so a call that went around the proxy
// would reach the server.
TEST(ProxyFromEnvironment, UnusableProxyFailsTheCall) {
  const std::string secret = "s3cret";
  auto srv = test::HTTPServer::start([](const test::HTTPRequest&) {
    test::HTTPReply r;
    r.body = "{}";
    return r;
  });
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  const std::string target = "http://api.localhost:" + std::to_string((*srv)->port());
  const struct {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"HTTP_PROXY", "http://drel:" + secret + "@proxy.example:80a",
       R"(drel: invalid proxy URL in HTTP_PROXY "http://xxxxx@proxy.example:80a": invalid port ":80a" after host)"},
      {"http_proxy", "drel:" + secret + "@[proxy.example:3128",
       R"(drel: invalid proxy URL in http_proxy "xxxxx@[proxy.example:3128": missing ']' in host)"},
      {"HTTP_PROXY", "http://drel:" + secret + "%zz@proxy.example:3128",
       R"(drel: invalid proxy URL in HTTP_PROXY "http://xxxxx@proxy.example:3128": invalid user name or password)"},
      {"HTTP_PROXY", "http://drel:" + secret + "@",
       R"(drel: invalid proxy URL in HTTP_PROXY "http://xxxxx@": no host)"},
      {"http_proxy", "http://proxy example:3128",
       R"(drel: invalid proxy URL in http_proxy "http://proxy example:3128": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard env;
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) env.set(n, "");
    env.set(c.name, c.value);
    rereadProxyEnvironment();
    const std::size_t served = (*srv)->requests().size();
    auto client = newHTTPClient(nullptr, HTTPClientSettings{});
    connectResponse answer;
    const Error e = test::runLoop(postJSON(*client, target, "/v1/connect", "drel-tiny/0.2.1",
                                           connectRequest::base(), false, &answer));
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.text().find(secret), std::string::npos);
    EXPECT_EQ((*srv)->requests().size(), served) << "the call went around the proxy";
  }
}

// The control plane behind tinyproxy. The proxy knows the server by a name
// that only it can resolve.
class ThroughTinyproxy : public testing::Test {
 protected:
  static constexpr const char* kName = "api.proxied.test";

  void SetUp() override {
    auto id = test::makeTLSIdentity({kName});
    ASSERT_TRUE(id.ok()) << id.error().text();
    id_ = *id;
    auto proxy = test::TinyProxy::start({kName});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    proxy_ = std::move(*proxy);
    const auto handler = [](const test::HTTPRequest&) {
      test::HTTPReply r;
      r.body = R"({"token":"pw"})";
      return r;
    };
    auto plain = test::HTTPServer::start(handler);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    plain_ = std::move(*plain);
    auto tls = test::HTTPServer::start(handler, &id_);
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    tls_ = std::move(*tls);
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.set(n, "");
    }
  }

  Error post(const std::string& base) {
    rereadProxyEnvironment();
    auto roots = std::make_shared<TLSConfig>();
    roots->RootCAs = id_.caPEM;
    HTTPClientSettings s;
    s.callTimeout = 5s;
    auto client = newHTTPClient(roots, s);
    connectRequest req = connectRequest::base();
    req.ClientName = "drel-tiny/0.2.1";
    connectResponse a;
    Error e =
        test::runLoop(postJSON(*client, base, "/v1/connect", "drel-tiny/0.2.1", req, false, &a));
    if (!e) {
      EXPECT_EQ(a.Token, "pw");
    }
    return e;
  }

  std::string viaOfLastRequest(const test::HTTPServer& srv) {
    const auto reqs = srv.requests();
    return reqs.empty() ? "<no request>" : reqs.back().header("Via");
  }

  test::TLSIdentity id_;
  std::unique_ptr<test::TinyProxy> proxy_;
  std::unique_ptr<test::HTTPServer> plain_, tls_;
  EnvGuard env_;
};

TEST_F(ThroughTinyproxy, HTTPControlPlane) {
  env_.set("HTTP_PROXY", proxy_->url());
  const std::string byName = "http://" + std::string(kName) + ":" + std::to_string(plain_->port());
  ASSERT_FALSE(post(byName)) << proxy_->log();
  const std::string via = viaOfLastRequest(*plain_);
  EXPECT_NE(via.find(test::TinyProxy::kViaName), std::string::npos) << via;

  // Loopback is reached directly, also with the proxy set.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ASSERT_FALSE(post("http://" + host + ":" + std::to_string(plain_->port())));
    EXPECT_EQ(viaOfLastRequest(*plain_), "") << host;
  }
  EXPECT_EQ(plain_->requests().size(), 3u);
}

TEST_F(ThroughTinyproxy, ProxyWithoutScheme) {
  env_.set("http_proxy", "127.0.0.1:" + std::to_string(proxy_->port()));
  ASSERT_FALSE(post("http://" + std::string(kName) + ":" + std::to_string(plain_->port())))
      << proxy_->log();
  EXPECT_NE(viaOfLastRequest(*plain_).find(test::TinyProxy::kViaName), std::string::npos);
}

TEST_F(ThroughTinyproxy, NoProxyHostsGoDirect) {
  env_.set("HTTP_PROXY", proxy_->url());
  env_.set("NO_PROXY", "example.org, .proxied.test");
  // Only the proxy can resolve the name, so going direct fails to resolve;
  // the proxy never hears of the request.
  const Error e = post("http://" + std::string(kName) + ":" + std::to_string(plain_->port()));
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("resolve"), std::string::npos) << e.text();
  EXPECT_TRUE(plain_->requests().empty());
  EXPECT_EQ(proxy_->log().find(kName), std::string::npos) << proxy_->log();
}

TEST_F(ThroughTinyproxy, HTTPSThroughConnect) {
  env_.set("HTTPS_PROXY", proxy_->url());
  ASSERT_FALSE(post("https://" + std::string(kName) + ":" + std::to_string(tls_->port())))
      << proxy_->log();
  const std::string log = proxy_->log();
  EXPECT_NE(log.find("CONNECT " + std::string(kName) + ":" + std::to_string(tls_->port())),
            std::string::npos)
      << log;
  ASSERT_EQ(tls_->requests().size(), 1u);
  EXPECT_EQ(tls_->requests()[0].header("Host"),
            std::string(kName) + ":" + std::to_string(tls_->port()));
}

}  // namespace
}  // namespace drel
