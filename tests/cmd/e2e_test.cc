// Runs the built program as a user would and checks what it prints, on
// which stream, and how it ends, byte for byte.

#include <gtest/gtest.h>

#include <map>

#include "cmd/drel-tiny/usage.h"
#include "json_lines.h"
#include "run_texts.h"
#include "tests/support/child.h"

namespace drel::cli {
namespace {

using test::Child;
using test::ChildOutcome;
using test::runChild;

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// A control-plane URL that the library refuses before it opens any
// connection: a run that gets this far reaches the tunnel and reports the
// library's error as its final event.
const std::string kNoServer = "ftp://127.0.0.1";
const std::string kNoTunnel =
    "Error: drel: invalid server URL \"ftp://127.0.0.1\": want https://host\n";

ChildOutcome drelTiny(const Args& args, const Env& env = {}) {
  std::vector<std::string> envp;
  for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
  // Never the hosted service: a run that passes every check stops at once.
  if (env.count("DREL_ADDR") == 0) envp.push_back("DREL_ADDR=" + kNoServer);
  auto r = runChild(DREL_TINY_PATH, args, envp);
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
  return r;
}

const std::string kUsageText(kUsage);

struct Case {
  const char* name;
  Env env;
  Args args;
  int status;
  std::string out, err;
};

void check(const Case& c) {
  const auto r = drelTiny(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << c.name;
  EXPECT_EQ(r.out, c.out) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
}

TEST(Dispatch, FirstArgumentDecides) {
  ASSERT_EQ(kUsageText.size(), 342u);
  const Case cases[] = {
      {"no argument", {}, {}, 2, "", kUsageText},
      {"version", {}, {"version"}, 0, "0.2.1\n", ""},
      {"--version", {}, {"--version"}, 0, "0.2.1\n", ""},
      {"-v", {}, {"-v"}, 0, "0.2.1\n", ""},
      {"version ignores the rest", {}, {"version", "http", "-x", "--"}, 0, "0.2.1\n", ""},
      {"-version", {}, {"-version"}, 2, "", kUsageText},
      {"-V", {}, {"-V"}, 2, "", kUsageText},
      {"-h", {}, {"-h"}, 2, "", kUsageText},
      {"--help", {}, {"--help"}, 2, "", kUsageText},
      {"help", {}, {"help"}, 2, "", kUsageText},
      {"HTTP", {}, {"HTTP", "8080"}, 2, "", kUsageText},
      {"empty word", {}, {""}, 2, "", kUsageText},
      {"flag before the word", {}, {"-s", "foo", "http", "8080"}, 2, "", kUsageText},
      {"http alone", {}, {"http"}, 2, "", kUsageText},
      {"tcp alone", {}, {"tcp"}, 2, "", kUsageText},
  };
  for (const auto& c : cases) check(c);
}

TEST(RunCommand, EndsBeforeTheTunnel) {
  const Env key{{"DREL_API_KEY", "k"}};
  const auto with = [&key](Env more) {
    more.insert(key.begin(), key.end());
    return more;
  };
  const std::string notAddr = " is not a port, host:port, http:// URL or unix:// path\n";
  const Case cases[] = {
      {"two positionals", key, {"http", "8080", "3000"}, 2, "", kUsageText},
      {"-- then a dash address",
       key,
       {"http", "--", "-8080"},
       2,
       "",
       "Error: address \"-8080\"" + notAddr},
      {"lone dash is positional", key, {"http", "-"}, 2, "", "Error: address \"-\"" + notAddr},
      {"-s under tcp",
       key,
       {"tcp", "8080", "-s", "demo"},
       2,
       "",
       "flag provided but not defined: -s\n" + kTcpListing},
      {"-proxy-protocol under http",
       key,
       {"http", "8080", "--proxy-protocol", "2"},
       2,
       "",
       "flag provided but not defined: -proxy-protocol\n" + kHttpListing},
      {"-proxy-protocol=x",
       key,
       {"tcp", "8080", "-proxy-protocol=x"},
       2,
       "",
       "invalid value \"x\" for flag -proxy-protocol: parse error\n" + kTcpListing},
      {"flag needs an argument",
       key,
       {"http", "8080", "-s"},
       2,
       "",
       "flag needs an argument: -s\n" + kHttpListing},
      {"bad flag syntax",
       key,
       {"http", "8080", "---s"},
       2,
       "",
       "bad flag syntax: ---s\n" + kHttpListing},
      {"--log-format=JSON",
       key,
       {"http", "8080", "--log-format=JSON"},
       2,
       "",
       "Error: unknown log format \"JSON\", use text or json\n"},
      {"DREL_PROXY_PROTOCOL=two under tcp",
       with({{"DREL_PROXY_PROTOCOL", "two"}}),
       {"tcp", "-h"},
       2,
       "",
       "Error: DREL_PROXY_PROTOCOL=\"two\" is not a number\n"},
      {"DREL_PROXY_PROTOCOL=two under http",
       with({{"DREL_PROXY_PROTOCOL", "two"}}),
       {"http", "8080"},
       1,
       "",
       kNoTunnel},
      {"suffix with capitals",
       with({{"DREL_CLIENT_SUFFIX", "CI"}}),
       {"http", "-h"},
       2,
       "",
       "Error: DREL_CLIENT_SUFFIX=\"CI\" must be 1-32 characters of a-z, 0-9 and -\n"},
      {"suffix of 33",
       with({{"DREL_CLIENT_SUFFIX", std::string(33, 'x')}}),
       {"http", "8080"},
       2,
       "",
       "Error: DREL_CLIENT_SUFFIX=\"" + std::string(33, 'x') +
           "\" must be 1-32 characters of a-z, 0-9 and -\n"},
      {"suffix with a blank",
       with({{"DREL_CLIENT_SUFFIX", "ci runner"}}),
       {"tcp", "8080"},
       2,
       "",
       "Error: DREL_CLIENT_SUFFIX=\"ci runner\" must be 1-32 characters of a-z, 0-9 and -\n"},
      {"suffix of one dash",
       with({{"DREL_CLIENT_SUFFIX", "-"}}),
       {"http", "8080"},
       1,
       "",
       kNoTunnel},
      {"no key", {}, {"http", "8080"}, 2, "", kNoKey},
      {"empty key variable", {{"DREL_API_KEY", ""}}, {"tcp", "8080", "-api-key="}, 2, "", kNoKey},
      {"empty key flag, key variable", key, {"http", "-api-key=", "8080"}, 1, "", kNoTunnel},
      {"key flag", {}, {"http", "8080", "-api-key", "k"}, 1, "", kNoTunnel},
      {"bad address and bad log format",
       key,
       {"http", "localhost", "-log-format", "yaml"},
       2,
       "",
       "Error: address \"localhost\"" + notAddr},
      {"bad URL",
       key,
       {"http", "://8080"},
       2,
       "",
       "Error: parse \"://8080\": missing protocol scheme\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(RunCommand, FinalErrorAsJSON) {
  for (const auto& [env, args] : std::vector<std::pair<Env, Args>>{
           {{{"DREL_LOG_FORMAT", "json"}}, {"http", "8080", "-api-key", "k"}},
           {{{"DREL_API_KEY", "k"}}, {"tcp", "-log-format=json", "8080"}},
       }) {
    const auto r = drelTiny(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(withoutTimes(r.out),
              "{\"time\":\"T\",\"event\":\"error\",\"error\":\"drel: invalid server URL "
              "\\\"ftp://127.0.0.1\\\": want https://host\"}\n");
  }
}

TEST(RunCommand, Listings) {
  const std::string demoListing =
      "Usage of http:\n"
      "  -api-key string\n"
      "    \tdrel API key with the tunnels:connect scope (default $DREL_API_KEY)\n"
      "  -d string\n"
      "    \tcustom domain (default \"example.com\")\n"
      "  -log-format string\n"
      "    \toutput format: text or json (default \"json\")\n"
      "  -s string\n"
      "    \treserved subdomain (default \"demo\")\n";
  const std::string tcpEnvListing =
      "Usage of tcp:\n"
      "  -api-key string\n"
      "    \tdrel API key with the tunnels:connect scope (default $DREL_API_KEY)\n"
      "  -cidr-allow value\n"
      "    \tallow only these client CIDRs (repeatable) (default 10.0.0.0/8)\n"
      "  -cidr-deny value\n"
      "    \treject these client CIDRs (repeatable) (default 10.1.0.0/16,192.168.0.0/16)\n"
      "  -log-format string\n"
      "    \toutput format: text or json (default \"text\")\n"
      "  -p string\n"
      "    \treserved port or its alias (default \"4242\")\n"
      "  -proxy-protocol int\n"
      "    \tPROXY protocol version (1 or 2) (default 2)\n";
  const Env tcpEnv{{"DREL_PROXY_PROTOCOL", "2"},
                   {"DREL_CIDR_ALLOW", "10.0.0.0/8,"},
                   {"DREL_CIDR_DENY", "10.1.0.0/16, 192.168.0.0/16"},
                   {"DREL_TCP_PORT", "4242"},
                   {"DREL_SUBDOMAIN", "ignored"}};
  std::string replaced = tcpEnvListing;
  replaced.replace(replaced.find("(default 10.0.0.0/8)"), 20, "(default 1.1.1.0/24,2.2.2.0/24)");

  const Case cases[] = {
      {"http", {}, {"http", "-h"}, 0, "", kHttpListing},
      {"tcp", {}, {"tcp", "-h"}, 0, "", kTcpListing},
      {"-help", {}, {"http", "8080", "-help"}, 0, "", kHttpListing},
      {"--h", {}, {"tcp", "--h"}, 0, "", kTcpListing},
      {"--help=yes", {}, {"http", "--help=yes", "8080"}, 0, "", kHttpListing},
      {"http with environment",
       {{"DREL_SUBDOMAIN", "demo"},
        {"DREL_DOMAIN", "example.com"},
        {"DREL_LOG_FORMAT", "json"},
        {"DREL_LOCATION", "eu"},
        {"DREL_TCP_PORT", "4242"}},
       {"http", "-h"},
       0,
       "",
       demoListing},
      {"http -s demo -h",
       {},
       {"http", "-s", "demo", "-h"},
       0,
       "",
       [&] {
         std::string l = kHttpListing;
         l.replace(l.find("\treserved subdomain\n"), 20,
                   "\treserved subdomain (default \"demo\")\n");
         return l;
       }()},
      {"-l stays hidden",
       {{"DREL_LOCATION", "eu"}},
       {"http", "-l", "us", "-h"},
       0,
       "",
       kHttpListing},
      {"tcp with environment", tcpEnv, {"tcp", "-h"}, 0, "", tcpEnvListing},
      {"-cidr-allow replaces the environment",
       tcpEnv,
       {"tcp", "-cidr-allow", "1.1.1.0/24", "-cidr-allow=2.2.2.0/24", "-h"},
       0,
       "",
       replaced},
      {"values equal to the empty ones show no default",
       tcpEnv,
       {"tcp", "-proxy-protocol", "0", "-p", "", "-cidr-deny", "", "-cidr-allow", "", "-h"},
       0,
       "",
       kTcpListing},
      {"a flag error lists current values",
       tcpEnv,
       {"tcp", "-p", "7", "-x"},
       2,
       "",
       [&] {
         std::string l = tcpEnvListing;
         l.replace(l.find("\"4242\""), 6, "\"7\"");
         return "flag provided but not defined: -x\n" + l;
       }()},
  };
  for (const auto& c : cases) check(c);
}

TEST(RunCommand, NeverPrintsTheKey) {
  const std::string envKey = "env-Kq3v9X7pZ";
  const std::string flagKey = "flag-Wm4t8R2yB";
  const std::vector<Args> commandLines = {
      {"http", "-api-key", flagKey, "-h"},
      {"tcp", "--api-key=" + flagKey, "-help"},
      {"http", "-api-key", flagKey, "-nope"},
      {"tcp", "-api-key", flagKey, "---api-key=" + flagKey},
      {"http", "---api-key=" + flagKey},
      {"http", "-api-key", flagKey, "localhost"},
      {"http", "-api-key", flagKey, "8080", "-log-format", "yaml"},
      {"http", "-api-key", flagKey, "8080", "9090"},
      {"http", "-api-key", flagKey, "8080"},
      {"tcp", "8080"},
      {"tcp", "-h"},
  };
  for (const auto& args : commandLines) {
    for (const bool withEnv : {false, true}) {
      Env env;
      if (withEnv) env["DREL_API_KEY"] = envKey;
      const auto r = drelTiny(args, env);
      for (const auto& secret : {envKey, flagKey}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err.find(secret), std::string::npos) << ::testing::PrintToString(args);
      }
      EXPECT_NE(r.err, "") << ::testing::PrintToString(args);
    }
  }
}

}  // namespace
}  // namespace drel::cli
