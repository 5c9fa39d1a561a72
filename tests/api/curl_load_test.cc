// libcurl is in the process only while a control-plane call runs, unless a
// call ended during curl's name lookup: then it stays, because curl's lookup
// thread may still be running its code.
//
// Runs in a child process of its own (a death test), so that no earlier
// call of this test program has loaded the library, and so that the child
// can use the silent DNS server as its resolver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sdk/api.h"
#include "tests/support/http_server.h"
#include "tests/support/loop.h"
#include "tests/support/silent_dns.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

Awaitable<void> recordCall(HTTPClient& client, std::string base, Error& out) {
  connectRequest r = connectRequest::base();
  r.ClientName = "drel-tiny-ci/0.2.1";
  r.Protocol = "http";
  connectResponse answer;
  out = co_await postJSON(client, base, "/v1/connect", r.ClientName, r, false, &answer);
}

Awaitable<Error> callFor(std::string base, Duration patience) {
  HTTPClientSettings s;
  s.callTimeout = 5s;
  s.connectTimeout = 5s;
  s.tlsTimeout = 5s;
  auto client = newHTTPClient(nullptr, s);
  Error out = Error::make("the call was not abandoned");
  co_await (recordCall(*client, std::move(base), out) || sleepFor(patience));
  co_return out;
}

// The call's outcome; abandoned after `patience`.
Error call(const std::string& base, Duration patience = 20s) {
  return test::runLoop(callFor(base, patience));
}

// What went wrong, a line each.
std::string loadingCases() {
  std::string failures;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  const std::string server = test::silentDNSAddress();
  if (std::string e = test::usePrivateResolver(server); !e.empty()) return e;
  test::SilentDNS dns(server);
  if (!dns.error().empty()) return dns.error();

  std::atomic<bool> mappedDuringCall{false};
  auto srv = test::HTTPServer::start([&](const test::HTTPRequest&) {
    mappedDuringCall = curlMapped();
    return test::reply(200, R"({"token":"pw"})");
  });
  if (!srv.ok()) return srv.error().text();

  expect(!curlMapped(), "libcurl is loaded before the first call");
  for (int i = 0; i < 2; ++i) {
    mappedDuringCall = false;
    const Error err = call((*srv)->url());
    expect(!err, "a call failed: " + err.text());
    expect(mappedDuringCall, "libcurl is not loaded while a call runs");
    expect(!curlMapped(), "libcurl is still loaded after call " + std::to_string(i + 1));
  }

  // A call abandoned while its lookup blocks.
  const auto start = Clock::now();
  const Error err = call("http://api.blocked.invalid:8080", 200ms);
  const Duration took = Clock::now() - start;
  expect(err.is(ErrCanceled()), "the abandoned call: " + err.text());
  expect(took < 2s,
         "the abandoned call took " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms");
  expect(dns.unanswered() > 0, "the blocked lookup never reached the test's server");
  expect(curlMapped(), "libcurl was unloaded under a lookup that still runs");

  // Pinned for good: later calls work and leave it loaded.
  const Error again = call((*srv)->url());
  expect(!again, "a call after the abandoned one failed: " + again.text());
  expect(curlMapped(), "libcurl was unloaded after it was pinned");
  return failures;
}

TEST(CurlLoading, LoadedForACallOnlyAndKeptWhileALookupRuns) {
  ASSERT_EQ(::geteuid(), 0u) << "this test makes a mount namespace: run it as root";
  // The child runs this test afresh in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = loadingCases();
        std::fputs(failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drel
