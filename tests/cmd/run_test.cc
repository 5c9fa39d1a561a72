/*
 * Drives the http and tcp subcommands in process, with FakeProcess supplying the environment and
 * collecting output and exit codes. setUpRun turns a command, its arguments and the environment
 * into a RunSetup, which is either ready, with an address and Options, or refused with a status.
 * runTunnel takes a ready setup and a forward function and turns the tunnel's outcome into an exit
 * status; run does both steps. The tests follow that order: refusals first, then the options
 * produced, then the tunnel itself. FakeForward takes the library's place there, so no connection
 * is made, though the signals in the tunnel tests are real ones sent to the test program.
 */
#include "cmd/drel-tiny/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "cmd/drel-tiny/trust.h"
#include "cmd/drel-tiny/usage.h"
#include "fake_process.h"
#include "run_texts.h"
#include "sdk/base/loop.h"
#include "sdk/base/text.h"
#include "tests/support/loop.h"
#include "tests/support/tempdir.h"

namespace drel::cli {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Pins the order of the checks: client suffix, proxy protocol, flags and help, positional count,
// address, log format, key, metrics address. Many cases break two settings at once, and the
// expected message shows which check ran first. For example, "nowhere" "else" is both one argument
// too many and no address, and the usage text shows that the count is checked first.
TEST(RunChecks, FirstFailingCheckDecides) {
  // A service's credentials, none of them the key.
  auto credentials = test::TempDir::create("drel-credentials");
  // The directory is dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(credentials.ok()) << credentials.error().text();
  // This is a path only. The file is not created, which is why the case that sets
  // CREDENTIALS_DIRECTORY expects "does not exist".
  const std::string keyFile = credentials->file("drel-api-key");
  // Limits are tested just past their edge: a suffix of 33 characters where 32 are allowed, and
  // 9223372036854775808, one more than a signed 64-bit integer holds.
  struct Case {
    const char* name;
    Env env;
    std::string command;
    Args args;
    int status;
    std::string err;
    // Expected exit codes recorded by the fake. Help and flag parsing errors record one, equal to
    // the status; the other refusals return a status and record none.
    std::vector<int> exits = {};
  } cases[] = {
      {"suffix before help",
       {{"DREL_CLIENT_SUFFIX", "CI"}},
       "http",
       {"-h"},
       2,
       "Error: DREL_CLIENT_SUFFIX=\"CI\" must be 1-32 characters of a-z, 0-9 and -\n"},
      {"suffix before proxy protocol",
       {{"DREL_CLIENT_SUFFIX", std::string(33, 'a')}, {"DREL_PROXY_PROTOCOL", "two"}},
       "tcp",
       {"8080"},
       2,
       "Error: DREL_CLIENT_SUFFIX=\"" + std::string(33, 'a') +
           "\" must be 1-32 characters of a-z, 0-9 and -\n"},
      {"proxy protocol before help",
       {{"DREL_PROXY_PROTOCOL", "two"}},
       "tcp",
       {"-h"},
       2,
       "Error: DREL_PROXY_PROTOCOL=\"two\" is not a number\n"},
      {"proxy protocol is decimal only",
       {{"DREL_PROXY_PROTOCOL", "0x2"}},
       "tcp",
       {"8080"},
       2,
       "Error: DREL_PROXY_PROTOCOL=\"0x2\" is not a number\n"},
      {"proxy protocol out of range",
       {{"DREL_PROXY_PROTOCOL", "9223372036854775808"}},
       "tcp",
       {"8080"},
       2,
       "Error: DREL_PROXY_PROTOCOL=\"9223372036854775808\" is not a number\n"},
      {"help", {}, "http", {"-h"}, 0, kHttpListing, {0}},
      {"help under tcp", {}, "tcp", {"8080", "--help"}, 0, kTcpListing, {0}},
      {"flag error before positional count",
       {},
       "http",
       {"-x", "a", "b"},
       2,
       "flag provided but not defined: -x\n" + kHttpListing,
       {2}},
      {"flag of the other command",
       {},
       "tcp",
       {"8080", "-s", "demo"},
       2,
       "flag provided but not defined: -s\n" + kTcpListing,
       {2}},
      {"tcp flag under http",
       {},
       "http",
       {"8080", "--proxy-protocol", "2"},
       2,
       "flag provided but not defined: -proxy-protocol\n" + kHttpListing,
       {2}},
      {"bad integer",
       {},
       "tcp",
       {"8080", "-proxy-protocol=x"},
       2,
       "invalid value \"x\" for flag -proxy-protocol: parse error\n" + kTcpListing,
       {2}},
      {"no positional", {}, "http", {}, 2, std::string(kUsage)},
      {"two positionals", {}, "http", {"8080", "3000"}, 2, std::string(kUsage)},
      {"positional count before address", {}, "http", {"nowhere", "else"}, 2, std::string(kUsage)},
      {"address before log format",
       {},
       "http",
       {"localhost", "-log-format", "yaml"},
       2,
       "Error: address \"localhost\" is not a port, host:port, http:// URL or unix:// path\n"},
      {"-- makes the next argument positional",
       {{"DREL_API_KEY", "k"}},
       "http",
       {"--", "-8080"},
       2,
       "Error: address \"-8080\" is not a port, host:port, http:// URL or unix:// path\n"},
      {"log format before key",
       {},
       "http",
       {"8080", "--log-format=JSON"},
       2,
       "Error: unknown log format \"JSON\", use text or json\n"},
      {"log format from the environment",
       {{"DREL_LOG_FORMAT", "yaml"}},
       "tcp",
       {"8080"},
       2,
       "Error: unknown log format \"yaml\", use text or json\n"},
      {"key", {}, "http", {"8080"}, 2, kNoKey},
      {"key, naming the credential a service lacks",
       {{"CREDENTIALS_DIRECTORY", credentials->path()}},
       "http",
       {"8080"},
       2,
       kNoKey + "Error: the credential \"" + keyFile + "\" does not exist\n"},
      {"key before metrics address", {{"DREL_METRICS_ADDR", "nope"}}, "http", {"8080"}, 2, kNoKey},
      {"log format before metrics address",
       {{"DREL_METRICS_ADDR", "nope"}, {"DREL_API_KEY", "k"}},
       "tcp",
       {"8080", "-log-format=yaml"},
       2,
       "Error: unknown log format \"yaml\", use text or json\n"},
      {"metrics address last",
       {{"DREL_METRICS_ADDR", "nope"}, {"DREL_API_KEY", "k"}},
       "http",
       {"8080"},
       2,
       "Error: DREL_METRICS_ADDR=\"nope\" must be host:port, such as 127.0.0.1:9464\n"},
      {"metrics port out of range",
       {{"DREL_METRICS_ADDR", "localhost:0"}, {"DREL_API_KEY", "k"}},
       "http",
       {"8080"},
       2,
       "Error: DREL_METRICS_ADDR=\"localhost:0\": the port must be 1-65535\n"},
      {"empty key flag", {}, "tcp", {"8080", "-api-key="}, 2, kNoKey},
  };
  for (const auto& c : cases) {
    // A fresh process for each case keeps output and exit codes from leaking into the next
    // comparison.
    FakeProcess fp;
    fp.env = c.env;
    // The fake records an exit instead of ending the program, so setUpRun returns even after help
    // and must still report that it is not ready.
    const RunSetup s = setUpRun(c.command, c.args, fp.process());
    EXPECT_FALSE(s.ready) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(fp.err, c.err) << c.name;
    // Nothing goes to standard output on these paths; even the listing asked for with -h is
    // expected on standard error.
    EXPECT_EQ(fp.out, "") << c.name;
    EXPECT_EQ(fp.exits, c.exits) << c.name;
  }
}

// Sets up a run that must succeed without a word on standard error. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value, so a caller carries on after a
// failure. The returned OnEvent prints through fp, so fp has to outlive the setup.
RunSetup ready(FakeProcess& fp, const std::string& command, const Args& args) {
  RunSetup s = setUpRun(command, args, fp.process());
  EXPECT_TRUE(s.ready) << fp.err;
  EXPECT_EQ(fp.err, "");
  return s;
}

// Settings that belong to tcp must not even be parsed under http: DREL_PROXY_PROTOCOL is "two"
// here, which tcp refuses with status 2, yet this setup succeeds.
TEST(RunOptions, HttpTakesItsEnvironmentAndIgnoresTcps) {
  FakeProcess fp;
  fp.env = {{"DREL_API_KEY", "k"},
            {"DREL_ADDR", "http://127.0.0.1:9/api"},
            {"DREL_CLIENT_SUFFIX", "ci-runner"},
            {"DREL_LOCATION", "eu"},
            {"DREL_SUBDOMAIN", "demo"},
            {"DREL_DOMAIN", "example.com"},
            {"DREL_TCP_PORT", "4242"},
            {"DREL_PROXY_PROTOCOL", "two"},
            {"DREL_CIDR_ALLOW", "10.0.0.0/8"},
            {"DREL_CIDR_DENY", "10.0.0.0/8"}};
  const RunSetup s = ready(fp, "http", {"http://localhost:3000/app"});
  const Options& o = s.options;
  // The scheme and the path of the URL argument are dropped, leaving host and port.
  EXPECT_EQ(s.address, "localhost:3000");
  EXPECT_EQ(o.APIKey, "");  // the library reads DREL_API_KEY itself
  EXPECT_EQ(o.Protocol, "http");
  EXPECT_EQ(o.Location, "eu");
  EXPECT_EQ(o.Subdomain, "demo");
  EXPECT_EQ(o.Domain, "example.com");
  EXPECT_EQ(o.Port, "");
  EXPECT_EQ(o.ProxyProtocol, 0);
  EXPECT_TRUE(o.CIDRAllow.empty());
  EXPECT_TRUE(o.CIDRDeny.empty());
  // The server address is passed on as given, path included.
  EXPECT_EQ(o.ServerURL, "http://127.0.0.1:9/api");
  // The suffix goes between the program name and the version, joined by a hyphen.
  EXPECT_EQ(o.ClientName, "drel-tiny-ci-runner/0.2.1");
  EXPECT_NE(o.TLSConfig, nullptr);
  EXPECT_EQ(o.ConnectTimeout, Duration(0));
  EXPECT_TRUE(o.OnEvent);
}

// The first setup mixes environment and flags to show which wins; the second has no flags and
// shows what the environment alone gives.
TEST(RunOptions, TcpTakesItsEnvironmentAndFlagsReplaceIt) {
  FakeProcess fp;
  // The environment's number may carry a sign, as "+2" does, but must be decimal. The
  // -proxy-protocol flag is more lenient and takes "0x1" below.
  fp.env = {{"DREL_API_KEY", "k"},
            {"DREL_SUBDOMAIN", "demo"},
            {"DREL_DOMAIN", "example.com"},
            {"DREL_TCP_PORT", "4242"},
            {"DREL_PROXY_PROTOCOL", "+2"},
            {"DREL_CIDR_ALLOW", "10.0.0.0/8,, 192.168.0.0/16 ,"},
            {"DREL_CIDR_DENY", " 172.16.0.0/12"}};
  // The first -cidr-allow discards the list from the environment and the second appends to the new
  // one. They stand on both sides of the positional "9000" to show that its place does not restart
  // the list.
  const RunSetup s = ready(fp, "tcp",
                           {"-cidr-allow", "1.1.1.0/24,2.2.2.0/24", "9000", "-cidr-allow",
                            " 3.3.3.0/24", "-proxy-protocol", "0x1", "-api-key", "flag-key"});
  const Options& o = s.options;
  EXPECT_EQ(s.address, "127.0.0.1:9000");
  EXPECT_EQ(o.APIKey, "flag-key");
  EXPECT_EQ(o.Protocol, "tcp");
  // DREL_SUBDOMAIN and DREL_DOMAIN are http settings, so tcp leaves both fields empty although the
  // variables are set.
  EXPECT_EQ(o.Subdomain, "");
  EXPECT_EQ(o.Domain, "");
  EXPECT_EQ(o.Port, "4242");
  EXPECT_EQ(o.ProxyProtocol, 1);
  // Flag values are kept whole: the comma does not split the first, and the second keeps its
  // leading blank.
  EXPECT_EQ(o.CIDRAllow, (Args{"1.1.1.0/24,2.2.2.0/24", " 3.3.3.0/24"}));
  // No -cidr-deny was given, so the environment's entry stays, trimmed of its blank.
  EXPECT_EQ(o.CIDRDeny, Args{"172.16.0.0/12"});
  EXPECT_EQ(o.ServerURL, DefaultServerURL);
  EXPECT_EQ(o.ClientName, "drel-tiny/0.2.1");

  FakeProcess plain;
  plain.env = {{"DREL_API_KEY", "k"},
               {"DREL_PROXY_PROTOCOL", "-7"},
               {"DREL_CIDR_ALLOW", "10.0.0.0/8,, 192.168.0.0/16 ,"}};
  const RunSetup t = ready(plain, "tcp", {"8080"});
  EXPECT_EQ(t.options.ProxyProtocol, -7);  // no range check here
  // The value splits at its commas into four pieces. Two are empty and are dropped, and the blanks
  // around the second network are trimmed.
  EXPECT_EQ(t.options.CIDRAllow, (Args{"10.0.0.0/8", "192.168.0.0/16"}));
}

// Flags may come before or after the address, with one dash or two, and with the value after "="
// or as the next argument. A string flag takes the next argument whatever it looks like, so "-s"
// "-d" "8080" sets the subdomain to "-d". When a flag is repeated the last value wins, and "--"
// shields just the argument after it, so "-s" "after" is still read as a flag.
TEST(RunOptions, FlagsAroundPositionals) {
  struct Case {
    Args args;
    std::string subdomain, domain, location, address;
  } cases[] = {
      {{"8080", "-s", "demo"}, "demo", "", "", "127.0.0.1:8080"},
      {{"-s", "demo", "8080"}, "demo", "", "", "127.0.0.1:8080"},
      {{"-s", "-d", "8080"}, "-d", "", "", "127.0.0.1:8080"},
      {{"-s", "a", "8080", "--s=b", "-d", "x"}, "b", "x", "", "127.0.0.1:8080"},
      {{"--", "8080", "-s", "after"}, "after", "", "", "127.0.0.1:8080"},
      {{"8080", "-l", "eu"}, "", "", "eu", "127.0.0.1:8080"},
      {{"[::1]:80", "--"}, "", "", "", "[::1]:80"},
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    // Without a key the setup would be refused before the options could be compared.
    fp.env = {{"DREL_API_KEY", "k"}};
    const RunSetup s = ready(fp, "http", c.args);
    // These cases have no names, so the printed arguments identify the one that fails.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.options.Subdomain, c.subdomain) << label;
    EXPECT_EQ(s.options.Domain, c.domain) << label;
    EXPECT_EQ(s.options.Location, c.location) << label;
    EXPECT_EQ(s.address, c.address) << label;
  }
}

// The flag wins over the environment, and the environment over the credential file. An empty flag
// counts as not given, so "-api-key=" falls through to the next source.
TEST(RunOptions, KeyFromTheFlagTheEnvironmentOrAServiceCredential) {
  auto dir = test::TempDir::create("drel-credentials");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const std::string file = dir->file("drel-api-key");
  // No key is copied from the environment: the library reads it there.
  struct Case {
    const char* name;
    Args args;
    Env env;
    std::optional<std::string> credential;  // the file's contents; none: no file
    int status;                             // -1: ready
    std::string key;                        // Options.APIKey, or what went to stderr
  } cases[] = {
      {"flag before everything",
       {"-api-key", "from-flag"},
       {{"DREL_API_KEY", "from-env"}},
       "from-credential",
       -1,
       "from-flag"},
      {"environment before the credential",
       {"-api-key="},
       {{"DREL_API_KEY", "from-env"}},
       "from-credential",
       -1,
       ""},
      {"credential without its line feed", {}, {}, "from-credential\n", -1, "from-credential"},
      {"credential after an empty flag",
       {"--api-key="},
       {},
       " from-credential\r\n",
       -1,
       "from-credential"},
      {"no credentials directory",
       {},
       {{"CREDENTIALS_DIRECTORY", ""}},
       "from-credential",
       2,
       kNoKey},
      {"no credential",
       {},
       {},
       std::nullopt,
       2,
       kNoKey + "Error: the credential \"" + file + "\" does not exist\n"},
      {"empty credential",
       {},
       {},
       " \n",
       2,
       kNoKey + "Error: the credential \"" + file + "\" is empty\n"},
  };
  // The file left by the previous case is removed first; otherwise a case without a credential
  // would find the old one.
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    // No value means no file, while " \n" writes a file that is blank once trimmed. The two lead
    // to different messages: "does not exist" and "is empty".
    if (c.credential) {
      // writeFile returns an error that tests true on failure, so false is success.
      ASSERT_FALSE(test::writeFile(file, *c.credential));
    }
    FakeProcess fp;
    // The case's own variables are applied after this default, so a case can blank
    // CREDENTIALS_DIRECTORY and hide a file that does exist.
    fp.env = {{"CREDENTIALS_DIRECTORY", dir->path()}};
    for (const auto& [k, v] : c.env) fp.env[k] = v;
    Args args = c.args;
    args.push_back("8080");
    // The shared helper is not used because it expects success, and some of these cases must be
    // refused.
    const RunSetup s = setUpRun("http", args, fp.process());
    if (c.status < 0) {
      EXPECT_TRUE(s.ready) << c.name << ": " << fp.err;
      EXPECT_EQ(s.options.APIKey, c.key) << c.name;
      EXPECT_EQ(fp.err, "") << c.name;
    } else {
      EXPECT_FALSE(s.ready) << c.name;
      EXPECT_EQ(s.status, c.status) << c.name;
      EXPECT_EQ(fp.err, c.key) << c.name;
    }
  }
}

// Text is the default, DREL_LOG_FORMAT changes it, and the flag overrides the variable in turn.
// The format also picks the stream: JSON events go to standard output, text to standard error.
TEST(RunOptions, PrinterFollowsTheLogFormat) {
  struct Case {
    Env env;
    Args args;
    bool json;
  } cases[] = {
      {{}, {"8080"}, false},
      {{{"DREL_LOG_FORMAT", "json"}}, {"8080"}, true},
      {{{"DREL_LOG_FORMAT", "json"}}, {"8080", "-log-format", "text"}, false},
      {{}, {"8080", "-log-format=json"}, true},
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.env = c.env;
    fp.env["DREL_API_KEY"] = "k";
    const RunSetup s = ready(fp, "http", c.args);
    Event e;
    e.Type = EventType::Connected;
    e.URL = "https://demo.drel.dev";
    s.options.OnEvent(e);
    if (c.json) {
      EXPECT_EQ(fp.out,
                "{\"time\":\"1970-01-01T00:00:00Z\",\"event\":\"connected\","
                "\"url\":\"https://demo.drel.dev\"}\n");
      EXPECT_EQ(fp.err, "");
    } else {
      EXPECT_EQ(fp.err, "Forwarding https://demo.drel.dev -> 127.0.0.1:8080\n");
      EXPECT_EQ(fp.out, "");
    }
  }
}

// How a stand-in tunnel ends: with an error, or waiting on until the run
// command cancels it.
using Outcome = std::function<Awaitable<Error>()>;

// The inner lambda is a coroutine that reads e from the lambda object, so that object must live
// until the coroutine ends. FakeForward sees to this by keeping the Outcome as a member.
Outcome endsWith(Error e) {
  return [e]() -> Awaitable<Error> { co_return e; };
}

// Stands in for the library: records what it was given and ends as the
// case says.
struct FakeForward {
  explicit FakeForward(Outcome f) : outcome(std::move(f)) {}

  Outcome outcome;
  // Lets a test tell a tunnel that ran once from one that was not started.
  int calls = 0;
  std::string address;
  Options options;

  // The function returned holds a pointer to this object, so the FakeForward must stay in place
  // while it is in use. It is no coroutine itself: the call is counted and its arguments stored at
  // once, before the outcome is awaited.
  ForwardFn fn() {
    return [this](std::string addr, Options o) {
      ++calls;
      address = std::move(addr);
      options = std::move(o);
      return outcome();
    };
  }
};

// Waits for the cancellation that the run command's signal handling sends;
// then ends with `closing`, as a tunnel winding down does.
Awaitable<Error> untilCancelled(Error closing) {
  // A timer at the largest time point stands for a wait without end; cancellation is what is meant
  // to finish it.
  asio::steady_timer never(co_await asio::this_coro::executor, TimePoint::max());
  // asTuple hands back the error code as a value, so a cancelled wait does not throw.
  auto [ec] = co_await never.async_wait(asTuple);
  // A cancelled timer reports operation_aborted. Any other ending gets an error of its own instead
  // of passing for an orderly close.
  if (ec != asio::error::operation_aborted) co_return Error::make("not cancelled");
  co_return closing;
}

// Signals the process the way Ctrl-C does, twice, while the tunnel runs;
// it then ends like a tunnel that is closed, with what the close produced.
Outcome interrupted(int sig, Error closing) {
  // This lambda is not a coroutine, so the signals go out as soon as the forward function is
  // called, not when its result is awaited. The run command must have its handlers in place before
  // that call, or the default action of SIGINT or SIGTERM would end the test program.
  return [sig, closing]() -> Awaitable<Error> {
    ::kill(::getpid(), sig);
    ::kill(::getpid(), sig);  // a second Ctrl-C while closing
    return untilCancelled(closing);
  };
}

TEST(RunTunnel, OutcomeDecidesStatusAndFinalEvent) {
  const Error terminated = TerminatedError::make("abuse");
  const Error boom = Error::make("drel: boom <&>");
  struct Case {
    const char* name;
    bool json;
    Outcome outcome;
    int status;
    std::string out, err;
  } cases[] = {
      {"success", false, endsWith(Error{}), 0, "", ""},
      {"terminated", false, endsWith(terminated), 1, "", ""},
      {"terminated, wrapped", true,
       endsWith(errorf("drel: %w (last attempt: %w)", {boom, terminated})), 1, "", ""},
      {"failure, text", false, endsWith(boom), 1, "", "Error: drel: boom <&>\n"},
      {"failure, JSON", true, endsWith(boom), 1,
       "{\"time\":\"1970-01-01T00:00:00Z\",\"event\":\"error\","
       "\"error\":\"drel: boom \\u003c\\u0026\\u003e\"}\n",
       ""},
      {"SIGINT, then success", false, interrupted(SIGINT, {}), 0, "", ""},
      {"SIGTERM, then an error", true, interrupted(SIGTERM, boom), 0, "", ""},
      {"SIGINT, then a termination", false, interrupted(SIGINT, terminated), 0, "", ""},
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.env = {{"DREL_API_KEY", "k"}};
    const RunSetup s = ready(fp, "http", {"3000", "-log-format", c.json ? "json" : "text"});
    FakeForward fwd(c.outcome);
    EXPECT_EQ(runTunnel(s, fwd.fn(), fp.process()), c.status) << c.name;
    EXPECT_EQ(fp.out, c.out) << c.name;
    EXPECT_EQ(fp.err, c.err) << c.name;
    // Counts writes, not bytes: a message must go out whole in a single write on one of the
    // streams, and a silent case must not write at all.
    EXPECT_EQ(fp.outWrites.size() + fp.errWrites.size(), c.out.empty() && c.err.empty() ? 0u : 1u)
        << c.name;
    EXPECT_EQ(fwd.calls, 1) << c.name;
  }
}

// From the first signal on, the program's output gives up what it cannot
// write at once; before it, it waits.
TEST(RunTunnel, SignalTellsTheOutputToStopWaiting) {
  FakeProcess fp;
  fp.env = {{"DREL_API_KEY", "k"}};
  // One setup serves both rounds, so runTunnel must leave it usable.
  const RunSetup s = ready(fp, "http", {"3000"});
  for (const bool signalled : {false, true}) {
    int stops = 0;
    Process proc = fp.process();
    // Replaces the hook in this copy of the process only, so each round counts its own calls.
    proc.stopping = [&stops] { ++stops; };
    FakeForward fwd(signalled ? interrupted(SIGTERM, {}) : endsWith(Error{}));
    EXPECT_EQ(runTunnel(s, fwd.fn(), proc), 0);
    // Two signals are sent in the signalled round, yet the hook must run once.
    EXPECT_EQ(stops, signalled ? 1 : 0) << (signalled ? "with a signal" : "without one");
  }
}

// Goes through run, so it covers the whole way from raw arguments to what the forward function
// receives.
TEST(RunTunnel, ForwardGetsTheAddressAndTheRecord) {
  FakeProcess fp;
  fp.env = {{"DREL_API_KEY", "k"},
            {"DREL_ADDR", "http://127.0.0.1:9"},
            {"SSL_CERT_FILE", "/nonexistent"},
            {"SSL_CERT_DIR", "/nonexistent"}};
  FakeForward fwd(endsWith(Error{}));
  EXPECT_EQ(run("tcp", {"unix:///run/app.sock", "-p", "4242"}, fp.process(), fwd.fn()), 0);
  EXPECT_EQ(fwd.calls, 1);
  EXPECT_EQ(fwd.address, "unix:///run/app.sock");
  EXPECT_EQ(fwd.options.Protocol, "tcp");
  EXPECT_EQ(fwd.options.Port, "4242");
  EXPECT_EQ(fwd.options.ServerURL, "http://127.0.0.1:9");
  // The next check dereferences this pointer, so a null one must end the test.
  ASSERT_NE(fwd.options.TLSConfig, nullptr);
  // Nothing of the system store loads here, so the pool is the carried roots.
  EXPECT_EQ(fwd.options.TLSConfig->RootCAs, kCarriedRoots);
  ASSERT_TRUE(fwd.options.OnEvent);
  EXPECT_EQ(fp.err, "");

  // Events of the running tunnel reach the printer installed in the record.
  Event ev;
  ev.Type = EventType::Connected;
  ev.URL = "tcp://edge.example:4242";
  // run has already returned, so the callback must own what it needs, such as the local address,
  // and not refer to run's locals.
  fwd.options.OnEvent(ev);
  EXPECT_EQ(fp.err, "Forwarding tcp://edge.example:4242 -> unix:///run/app.sock\n");
}

// When setup ends the command, run returns the setup's status and leaves the forward function
// uncalled: 0 for help, 2 for a bad log format or a missing key.
TEST(RunTunnel, NoTunnelWhenTheCommandEndsEarly) {
  const struct {
    Env env;
    Args args;
    int status;
  } cases[] = {
      {{}, {"-help"}, 0},
      {{{"DREL_API_KEY", "k"}}, {"8080", "-log-format", "yaml"}, 2},
      {{}, {"8080"}, 2},
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.env = c.env;
    // Should the tunnel run after all, the call count gives it away, and this error would end it
    // with status 1, which no case expects.
    FakeForward fwd(endsWith(Error::make("must not run")));
    EXPECT_EQ(run("tcp", c.args, fp.process(), fwd.fn()), c.status);
    EXPECT_EQ(fwd.calls, 0);
  }
}

}  // namespace
}  // namespace drel::cli
