#include "sdk/base/url.h"

#include <gtest/gtest.h>

namespace drel {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in;
    std::string scheme, host, hostname, port, path, query, fragment;
  } cases[] = {
      {"http://localhost:8080", "http", "localhost:8080", "localhost", "8080", "", "", ""},
      {"http://localhost:8080/app?x=1#top", "http", "localhost:8080", "localhost", "8080", "/app",
       "x=1", "top"},
      {"HTTP://localhost:3000", "http", "localhost:3000", "localhost", "3000", "", "", ""},
      {"HTTPS://host", "https", "host", "host", "", "", "", ""},
      {"http://localhost", "http", "localhost", "localhost", "", "", "", ""},
      {"http://localhost:", "http", "localhost:", "localhost", "", "", "", ""},
      {"http://10.0.0.1", "http", "10.0.0.1", "10.0.0.1", "", "", "", ""},
      {"http://[::1]:8080", "http", "[::1]:8080", "::1", "8080", "", "", ""},
      {"http://[::1]", "http", "[::1]", "::1", "", "", "", ""},
      {"http://[fe80::1%25en0]:80/", "http", "[fe80::1%en0]:80", "fe80::1%en0", "80", "/", "", ""},
      {"http://", "http", "", "", "", "", "", ""},
      {"https://localhost", "https", "localhost", "localhost", "", "", "", ""},
      {"localhost://8080", "localhost", "8080", "8080", "", "", "", ""},
      {"UNIX:///tmp/app.sock", "unix", "", "", "", "/tmp/app.sock", "", ""},
      {"https:///path", "https", "", "", "", "/path", "", ""},
      {"https://api.example.com//", "https", "api.example.com", "api.example.com", "", "//", "",
       ""},
      {"http://h/a%20b?q=%zz#f%41", "http", "h", "h", "", "/a b", "q=%zz", "fA"},
      {"http://h/?", "http", "h", "h", "", "/", "", ""},
      {"a1+-.://x", "a1+-.", "x", "x", "", "", "", ""},
      {"//host:9/p", "", "host:9", "host", "9", "/p", "", ""},
      {"///p", "", "", "", "", "///p", "", ""},
      {"/rel/path?q", "", "", "", "", "/rel/path", "q", ""},
      {"rel/a:b", "", "", "", "", "rel/a:b", "", ""},
      {"*", "", "", "", "", "*", "", ""},
      {"", "", "", "", "", "", "", ""},
      {"http://caf%C3%A9.example/", "http", "caf\xc3\xa9.example", "caf\xc3\xa9.example", "", "/",
       "", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
}

TEST(ParseURL, OpaqueAndUserInfo) {
  auto u = parseURL("host:8080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "host");
  EXPECT_EQ(u->opaque, "8080");
  EXPECT_EQ(u->host, "");

  u = parseURL("http://us%65r:p@ss@h@host:1/x");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->userInfo, "us%65r:p@ss@h");
  EXPECT_EQ(u->host, "host:1");
  EXPECT_EQ(u->rawPath, "/x");

  u = parseURL("http://@host");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->userInfo, "");
  EXPECT_EQ(u->host, "host");
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"://8080", R"(parse "://8080": missing protocol scheme)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://localhost:80a", R"(parse "http://localhost:80a": invalid port ":80a" after host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[::1]:8a/p", R"(parse "http://[::1]:8a/p": invalid port ":8a" after host)"},
      {"10.0.0.1://x", R"(parse "10.0.0.1://x": first path segment in URL cannot contain colon)"},
      {"1a:x", R"(parse "1a:x": first path segment in URL cannot contain colon)"},
      {"://x#frag", R"(parse "://x": missing protocol scheme)"},
      {"http://ho st/", R"(parse "http://ho st/": invalid character " " in host name)"},
      {"http://ho{st/", R"(parse "http://ho{st/": invalid character "{" in host name)"},
      {"http://h%41st/", R"(parse "http://h%41st/": invalid URL escape "%41")"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/#%g1", R"(parse "http://h/": invalid URL escape "%g1")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {std::string("http://h\x7f"),
       R"(parse "http://h\x7f": net/url: invalid control character in URL)"},
      // A password never shows.
      {"http://u:PASSWD123@h:8a/",
       R"(parse "http://u:xxxxx@h:8a/": invalid port ":8a" after host)"},
      {"http://u:PASS WD@h/", R"(parse "http://u:xxxxx@h/": net/url: invalid userinfo)"},
      {"http://u:PASSWD123@h\n",
       R"(parse "http://u:xxxxx@h\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().text(), c.want) << c.in;
    auto* d = u.error().as<URLError>();
    ASSERT_NE(d, nullptr) << c.in;
    EXPECT_EQ(d->Op, "parse");
  }
}

TEST(RedactedURL, HidesThePasswordAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://u:PASSWD123@host/p?q#f", "https://u:xxxxx@host/p?q#f"},
      {"ftp://u:PASSWD123@host", "ftp://u:xxxxx@host"},
      {"https://u:@host", "https://u:xxxxx@host"},
      {"https://u:p@ss:w@host:443", "https://u:xxxxx@host:443"},
      {"u:PASSWD123@host:80", "u:xxxxx@host:80"},
      {"u:PASSWD123@host/x//y", "u:xxxxx@host/x//y"},
      {"//u:PASSWD123@host", "//u:xxxxx@host"},
      {"https://u@host", "https://u@host"},
      {"https://host:443/a:b@c?d:e@f", "https://host:443/a:b@c?d:e@f"},
      {"https://host", "https://host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace drel
