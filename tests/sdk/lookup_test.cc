// Reaching the node by name: the lookup counts against the node dial's time
// limit, is abandoned the moment the dial is cancelled, and a name that
// does not exist fails with the resolver's answer.
//
// The names are looked up in earnest, on loopback only: the cases run in a
// child process (a death test) whose resolver is the test's silent DNS
// server (tests/support/silent_dns.h): "no such name" for names under
// "nxdomain.invalid", no answer for the others, so a lookup of them blocks
// the way a lost resolver would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "sdk/node_link.h"
#include "tests/support/loop.h"
#include "tests/support/silent_dns.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

Awaitable<void> recordDial(std::string address, TunnelTuning tuning, Error& out) {
  connectResponse answer;
  answer.Address = std::move(address);
  auto t = co_await dial(answer, tuning);
  out = t.ok() ? Error::make("the dial succeeded") : t.error();
}

// The dial, abandoned after `patience`.
Awaitable<Error> dialNode(std::string address, TunnelTuning tuning, Duration patience) {
  Error out = Error::make("the dial was abandoned without an error");
  co_await (recordDial(std::move(address), std::move(tuning), out) || sleepFor(patience));
  co_return out;
}

struct Case {
  const char* what;
  std::string address;
  Duration dialLimit;
  Duration cancelAfter;                                           // zero: not cancelled
  std::function<std::string(const Error&, Duration took)> check;  // empty when as expected
};

// Runs the cases in this process with the private resolver; what went
// wrong, one line each.
std::string lookupCases(const Case* cases, std::size_t count) {
  const std::string server = test::silentDNSAddress();
  if (std::string e = test::usePrivateResolver(server); !e.empty()) return e;
  test::SilentDNS dns(server);
  if (!dns.error().empty()) return dns.error();
  std::string failures;
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    TunnelTuning tuning;
    tuning.nodeDialTimeout = c.dialLimit;
    const Duration patience = c.cancelAfter > Duration::zero() ? c.cancelAfter : Duration(30s);
    const auto start = Clock::now();
    const Error err = test::runLoop(dialNode(c.address, tuning, patience));
    const Duration took = Clock::now() - start;
    if (std::string f = c.check(err, took); !f.empty()) {
      failures += std::string(c.what) + ": " + f + "\n";
    }
  }
  if (dns.unanswered() == 0) failures += "the blocking lookups never reached the test's server\n";
  return failures;
}

TEST(NodeLookup, BoundedByTheDialLimitAbandonedWhenCancelled) {
  ASSERT_EQ(::geteuid(), 0u) << "this test makes a mount namespace: run it as root";
  const Case cases[] = {
      {"a name that does not exist", "node.nxdomain.invalid:22", 10s, Duration::zero(),
       [](const Error& err, Duration took) -> std::string {
         const std::string want =
             "dial tcp node.nxdomain.invalid:22: lookup node.nxdomain.invalid: Name or service "
             "not known";
         if (err.text() != want) return "error \"" + err.text() + "\", want \"" + want + "\"";
         if (took > 2s) return "took " + std::to_string(took.count() / 1000000) + " ms";
         return {};
       }},
      {"a lookup that never ends, within the dial limit", "node.blocked.invalid:22", 300ms,
       Duration::zero(),
       [](const Error& err, Duration took) -> std::string {
         if (err.text() != "dial tcp node.blocked.invalid:22: i/o timeout" ||
             !err.hasKind(ErrKind::timeout)) {
           return "error \"" + err.text() + "\", want the dial's time-out";
         }
         if (took < 300ms || took > 2s) {
           return "took " + std::to_string(took.count() / 1000000) + " ms for a 300 ms limit";
         }
         return {};
       }},
      {"a lookup that never ends, when the dial is cancelled", "node.blocked.invalid:22", 10s,
       100ms,
       [](const Error& err, Duration took) -> std::string {
         if (!err.is(ErrCanceled())) return "error \"" + err.text() + "\", want the cancellation";
         if (took > 2s) {
           return "took " + std::to_string(took.count() / 1000000) +
                  " ms: the cancellation did not abandon the lookup";
         }
         return {};
       }},
  };
  // The child runs this test afresh in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = lookupCases(cases, std::size(cases));
        std::fputs(failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drel
