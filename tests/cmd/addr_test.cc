#include "cmd/drel-tiny/addr.h"

#include <gtest/gtest.h>

namespace drel::cli {
namespace {

std::string notAddress(const std::string& arg) {
  return "address \"" + arg + "\" is not a port, host:port, http:// URL or unix:// path";
}
std::string badScheme(const std::string& scheme) {
  return "scheme \"" + scheme + "\" is not supported, use the full drel client";
}

TEST(LocalAddr, Table) {
  struct Case {
    std::string arg;
    std::string want;
    std::string wantError;
  } cases[] = {
      // Bare ports.
      {"8080", "127.0.0.1:8080", ""},
      {"0", "127.0.0.1:0", ""},
      {"65535", "127.0.0.1:65535", ""},
      {"08080", "127.0.0.1:08080", ""},
      {"0000000000000000000080", "127.0.0.1:0000000000000000000080", ""},
      {"65536", "", notAddress("65536")},
      {"99999999999999999999999", "", notAddress("99999999999999999999999")},
      {"-1", "", notAddress("-1")},
      {"+80", "", notAddress("+80")},
      {" 80", "", notAddress(" 80")},
      {"", "", notAddress("")},
      {"localhost", "", notAddress("localhost")},
      {"caf\xc3\xa9\n", "",
       "address \"caf\xc3\xa9\\n\" is not a port, host:port, http:// URL or unix:// path"},
      // Host and port, unchecked.
      {"localhost:8080", "localhost:8080", ""},
      {"10.0.0.1:8080", "10.0.0.1:8080", ""},
      {":8080", ":8080", ""},
      {"[::1]:8080", "[::1]:8080", ""},
      {"host:abc", "host:abc", ""},
      {"unix:/tmp/app.sock", "unix:/tmp/app.sock", ""},
      // Unix sockets.
      {"unix:///path/to.sock", "unix:///path/to.sock", ""},
      {"unix://app.sock", "unix://app.sock", ""},
      {"unix://", "unix://", ""},
      {"UNIX:///tmp/app.sock", "", badScheme("unix")},
      // URLs.
      {"http://localhost:8080", "localhost:8080", ""},
      {"http://localhost:8080/app?x=1#top", "localhost:8080", ""},
      {"HTTP://localhost:3000", "localhost:3000", ""},
      {"http://user:pw@localhost:3000/x", "localhost:3000", ""},
      {"http://localhost", "localhost:80", ""},
      {"http://localhost:", "localhost:80", ""},
      {"http://10.0.0.1", "10.0.0.1:80", ""},
      {"http://[::1]:8080", "[::1]:8080", ""},
      {"http://[::1]", "[::1]:80", ""},
      {"http://[::1]:", "[::1]:80", ""},
      {"http://", ":80", ""},
      {"https://localhost", "", badScheme("https")},
      {"localhost://8080", "", badScheme("localhost")},
      {"://8080", "", "parse \"://8080\": missing protocol scheme"},
      {"://8080#frag", "", "parse \"://8080\": missing protocol scheme"},
      {"http://[::1", "", "parse \"http://[::1\": missing ']' in host"},
      {"http://localhost:80a", "",
       "parse \"http://localhost:80a\": invalid port \":80a\" after host"},
      {"10.0.0.1://x", "",
       "parse \"10.0.0.1://x\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    const auto got = localAddr(c.arg);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << c.arg << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.arg;
    } else {
      EXPECT_FALSE(got.ok()) << c.arg << " gave " << got.value();
      EXPECT_EQ(got.error().text(), c.wantError) << c.arg;
    }
  }
}

}  // namespace
}  // namespace drel::cli
