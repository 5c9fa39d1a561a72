// The connect call's records, ServerError and the server URL check: no
// network here.

#include <gtest/gtest.h>

#include "sdk/api.h"
#include "sdk/base/url.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

connectRequest sample() {
  connectRequest r = connectRequest::base();
  r.ClientName = "drel-tiny/0.2.1";
  r.ForwardsTo = "127.0.0.1:8080";
  r.Protocol = "http";
  r.Location = "eu";
  r.Subdomain = "demo";
  r.Domain = "";
  r.Token = "key-123";
  r.PortOrAlias = "";
  r.TunnelSessionID = "";
  r.ProxyProtocol = 0;
  return r;
}

TEST(ConnectRequest, BaseHasTheFixedValues) {
  const auto r = connectRequest::base();
  EXPECT_EQ(r.ClientVersion, 2);
  EXPECT_EQ(r.SDKVersion, "0.1.1");
  EXPECT_EQ(r.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(r.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(r.Arch, "arm64");
#endif
  EXPECT_FALSE(r.TunnelSessionID.has_value());
}

TEST(ConnectRequest, JSONBytes) {
  // The first session: empty session id, no CIDR keys.
  const std::string prefix =
      R"({"client_version":2,"client_name":"drel-tiny/0.2.1","sdk_version":"0.1.1",)"
      R"("forwards_to":"127.0.0.1:8080","protocol":"http","location":"eu","subdomain":"demo",)"
      R"("domain":"","token":"key-123","os":"linux","arch":")" +
      connectRequest::base().Arch + R"(","port_or_alias":"",)";
  EXPECT_EQ(sample().toJSON(), prefix + R"("tunnel_session_id":"","proxy_protocol":0})");

  auto r = sample();
  r.TunnelSessionID = "s-1";
  r.ProxyProtocol = 2;
  r.CidrAllowList = {"10.0.0.0/8", "192.168.0.0/16"};
  EXPECT_EQ(r.toJSON(), prefix + R"("tunnel_session_id":"s-1","proxy_protocol":2,)"
                                 R"("cidr_allow_list":["10.0.0.0/8","192.168.0.0/16"]})");
  r.CidrAllowList.clear();
  r.CidrDenyList = {"0.0.0.0/0"};
  EXPECT_EQ(r.toJSON(), prefix + R"("tunnel_session_id":"s-1","proxy_protocol":2,)"
                                 R"("cidr_deny_list":["0.0.0.0/0"]})");

  // No session id at all is null; strings get the system's escaping.
  r = sample();
  r.TunnelSessionID.reset();
  r.Subdomain = "<a&b>\xe2\x80\xa8\xff";
  const auto json = r.toJSON();
  EXPECT_NE(json.find(R"("tunnel_session_id":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("subdomain":"\u003ca\u0026b\u003e\u2028)"
                      "\xef\xbf\xbd\""),
            std::string::npos)
      << json;
}

TEST(ConnectResponse, Decode) {
  connectResponse a;
  ASSERT_FALSE(a.decode(R"({"Host_Keys":[{"KEY":"ssh-ed25519 AAAA"},{"key":"ssh-rsa BBBB"}],)"
                        R"("endpoint_port":41234,"TOKEN":"pw","address":"node:22","extra":[1],)"
                        R"("public_url":null,"domain_name":"x.example","tunnel_session_id":"s"})"));
  EXPECT_EQ(a.TunnelSessionID, "s");
  EXPECT_EQ(a.Token, "pw");
  EXPECT_EQ(a.Address, "node:22");
  EXPECT_EQ(a.Banner, "");
  EXPECT_EQ(a.PublicURL, "");
  EXPECT_EQ(a.DomainName, "x.example");
  EXPECT_EQ(a.EndpointPort, 41234u);
  ASSERT_EQ(a.HostKeys.size(), 2u);
  EXPECT_EQ(a.HostKeys[0].Key, "ssh-ed25519 AAAA");
  EXPECT_EQ(a.HostKeys[1].Key, "ssh-rsa BBBB");

  // A lone surrogate anywhere is U+FFFD, not a reason to refuse the answer.
  connectResponse lone;
  ASSERT_FALSE(lone.decode(R"({"banner":"hi \ud83d","token":"pw","extra":"\udead"})"));
  EXPECT_EQ(lone.Banner, "hi \xef\xbf\xbd");
  EXPECT_EQ(lone.Token, "pw");

  for (const char* bad : {R"({"endpoint_port":-1})", R"({"endpoint_port":"22"})",
                          R"({"host_keys":"ssh-rsa"})", R"({"token":1})", "[]", "<html>"}) {
    connectResponse b;
    EXPECT_TRUE(b.decode(bad)) << bad;
  }
}

TEST(ConnectResponse, PublicURL) {
  struct Case {
    std::string publicURL, domain;
    std::uint32_t port;
    std::string protocol, want;
  } cases[] = {
      {"https://given.example", "x.example", 5, "tcp", "https://given.example"},
      {"", "x.example", 41234, "tcp", "tcp://x.example:41234"},
      {"", "x.example", 0, "tcp", "tcp://x.example:0"},
      {"", "x.example", 41234, "http", "https://x.example"},
      {"", "x.example", 41234, "TCP", "https://x.example"},
      {"", "", 0, "http", "https://"},
  };
  for (const auto& c : cases) {
    connectResponse a;
    a.PublicURL = c.publicURL;
    a.DomainName = c.domain;
    a.EndpointPort = c.port;
    EXPECT_EQ(a.publicURL(c.protocol), c.want) << c.protocol << " " << c.domain;
  }
}

TEST(ServerErrorRecord, TextAndPermanence) {
  ServerError e;
  e.Status = 404;
  e.Message = "server responded with status 404";
  EXPECT_EQ(e.text(), "drel: server responded with status 404");
  e.RequestID = "req-9";
  EXPECT_EQ(e.text(), "drel: server responded with status 404 (request id req-9)");

  struct Case {
    std::int64_t status;
    std::string code;
    bool beforeFirst;
    bool want;
  } cases[] = {
      {302, "", false, true},
      {300, "", false, true},
      {399, "", false, true},
      {404, "", true, true},
      {404, "", false, false},
      {400, "", true, true},
      {499, "", true, true},
      {408, "", true, false},
      {429, "", true, false},
      {500, "", true, false},
      {503, "Unauthorized", false, true},
      {200, "NotFound", false, true},
      {500, "Forbidden", false, true},
      {500, "BadRequest", false, true},
      {500, "PaymentRequired", false, true},
      {500, "UpgradeRequired", false, true},
      {500, "AuthorizationRequired", false, true},
      {500, "unauthorized", false, false},
      {500, "RateLimited", false, false},
      {429, "Unauthorized", true, true},
  };
  for (const auto& c : cases) {
    ServerError s;
    s.Status = c.status;
    s.Code = c.code;
    s.BeforeFirstConnect = c.beforeFirst;
    EXPECT_EQ(s.Permanent(), c.want) << c.status << " " << c.code << " " << c.beforeFirst;
  }
}

TEST(CheckServerURL, Table) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  } cases[] = {
      {"https://api.drel.dev", ""},
      {"HTTPS://host", ""},
      {"http://127.0.0.1:8080/prefix/?q=1#f", ""},
      {"https://user:pw@host", ""},
      {"host:8080", R"(drel: invalid server URL "host:8080": want https://host)"},
      {"https:///path", R"(drel: invalid server URL "https:///path": want https://host)"},
      {"ftp://host", R"(drel: invalid server URL "ftp://host": want https://host)"},
      {"//host", R"(drel: invalid server URL "//host": want https://host)"},
      {"https:host", R"(drel: invalid server URL "https:host": want https://host)"},
      {"", R"(drel: invalid server URL "": want https://host)"},
      {"://8080", R"(drel: invalid server URL: parse "://8080": missing protocol scheme)"},
      {"https://[::1", R"(drel: invalid server URL: parse "https://[::1": missing ']' in host)"},
      {"https://h\tx",
       "drel: invalid server URL: parse \"https://h\\tx\": "
       "net/url: invalid control character in URL"},
      // A password in the URL never shows.
      {"ftp://u:PASSWD123@host",
       R"(drel: invalid server URL "ftp://u:xxxxx@host": want https://host)"},
      {"u:PASSWD123@host", R"(drel: invalid server URL "u:xxxxx@host": want https://host)"},
      {"https://u:PASSWD123@host:80a",
       R"(drel: invalid server URL: parse "https://u:xxxxx@host:80a": invalid port ":80a" after host)"},
  };
  for (const auto& c : cases) {
    const Error e = checkServerURL(c.url);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.url << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), c.want) << c.url;
    }
  }
  // The parser's error stays reachable.
  const Error e = checkServerURL("://x");
  ASSERT_NE(e.as<URLError>(), nullptr);
  EXPECT_EQ(e.as<URLError>()->Reason, "missing protocol scheme");
}

}  // namespace
}  // namespace drel
