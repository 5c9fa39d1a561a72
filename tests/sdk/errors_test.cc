// Error classes and back-off: which failures end a tunnel for good, the
// retry delays, and the termination messages.

#include <gtest/gtest.h>

#include "sdk/base/text.h"
#include "sdk/node_link.h"
#include "sdk/supervisor.h"

namespace drel {
namespace {

// Builds the ServerError inside an Error that the tables and delay tests below feed in. With the
// defaults it carries no code, comes after the tunnel was up, and asks for no retry delay.
Error serverError(std::int64_t status, std::string code = "", bool beforeFirst = false,
                  Duration retryAfter = Duration::zero()) {
  auto se = std::make_shared<ServerError>();
  se->Status = status;
  se->Code = std::move(code);
  se->Message = "m";
  se->BeforeFirstConnect = beforeFirst;
  se->RetryAfter = retryAfter;
  return Error::of(se);
}

// Reasons match exactly, case included: "Deleted" misses the "deleted" wording and gets the
// general one, which quotes the reason in parentheses even when it is empty.
TEST(TerminatedError, MessagesAndText) {
  struct Case {
    std::string reason, message;
  } cases[] = {
      {"deleted", "tunnel was deleted"},
      {"suspended", "tunnel was suspended"},
      {"session_limit", "session time limit reached"},
      {"session_ended", "client session ended"},
      {"reconnect", "tunnel was taken over by another connection"},
      {"maintenance", "tunnel terminated by server (maintenance)"},
      {"", "tunnel terminated by server ()"},
      {"Deleted", "tunnel terminated by server (Deleted)"},
  };
  for (const auto& c : cases) {
    const Error e = TerminatedError::make(c.reason);
    EXPECT_EQ(e.as<TerminatedError>()->message(), c.message);
    EXPECT_EQ(e.text(), "drel: " + c.message);
  }
}

// The rows pin how status, code and timing combine. A 404 is permanent only before the first
// connect, while 408 and 429 stay temporary even then. The listed codes decide whatever the
// status, so 500 with "NotFound" is permanent, and a termination is recognised through a wrapping
// error.
TEST(IsPermanent, Table) {
  struct Case {
    const char* what;
    Error err;
    bool permanent;
  } cases[] = {
      {"termination", TerminatedError::make("deleted"), true},
      {"wrapped termination", errorf("x: %w", {TerminatedError::make("x")}), true},
      {"404 before first connect", serverError(404, "", true), true},
      {"404 after being up", serverError(404), false},
      {"401 before first connect", serverError(401, "", true), true},
      {"408 before first connect", serverError(408, "", true), false},
      {"429 before first connect", serverError(429, "", true), false},
      {"503", serverError(503, "", true), false},
      {"503 Unauthorized after being up", serverError(503, "Unauthorized"), true},
      {"500 unauthorized (case matters)", serverError(500, "unauthorized"), false},
      {"302 after being up", serverError(302), true},
      {"399", serverError(399), true},
      {"code NotFound", serverError(500, "NotFound"), true},
      {"code PaymentRequired", serverError(500, "PaymentRequired"), true},
      {"code UpgradeRequired", serverError(500, "UpgradeRequired"), true},
      {"code AuthorizationRequired", serverError(500, "AuthorizationRequired"), true},
      {"code Forbidden", serverError(200, "Forbidden"), true},
      {"code BadRequest", serverError(500, "BadRequest"), true},
      {"keepalive timeout", errKeepaliveTimeout(), false},
      {"plain error", Error::make("dial tcp: refused"), false},
      {"absent", Error{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermanent(c.err), c.permanent) << c.what;
}

TEST(RetryDelay, StaysInItsRangeAndCoversIt) {
  using namespace std::chrono_literals;
  // Each range runs from 1s up to, but not including, the base plus 1s: a base of 4s gives [1s,
  // 5s).
  struct Case {
    Duration base, lo, hi;  // [lo, hi)
  } cases[] = {{1s, 1s, 2s}, {2s, 1s, 3s}, {4s, 1s, 5s}, {8s, 1s, 9s}};
  for (const auto& c : cases) {
    // Start at the opposite ends, so that the first draw replaces both.
    Duration min = c.hi, max = Duration::zero();
    for (int i = 0; i < 2000; ++i) {
      const Duration d = retryDelay(c.base, Error{});
      ASSERT_GE(d, c.lo);
      ASSERT_LT(d, c.hi);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    // The draw really is spread over the range.
    EXPECT_LT(min, c.lo + (c.hi - c.lo) / 10);
    // For the 4s base, the smallest of the 2000 draws must lie below 1.4s and the largest above
    // 4.6s, so a constant or narrow delay fails.
    EXPECT_GT(max, c.hi - (c.hi - c.lo) / 10);
  }
  // At a base of 15s the upper bound is the base itself, not 16s: no draw may pass 15s.
  for (int i = 0; i < 200; ++i) {
    const Duration d = retryDelay(15s, Error{});
    ASSERT_GE(d, 1s);
    ASSERT_LE(d, 15s);
  }
}

TEST(RetryDelay, ServerMayAskForLonger) {
  using namespace std::chrono_literals;
  EXPECT_EQ(retryDelay(1s, serverError(429, "", true, 60s)), 60s);
  // The request is found through the wrapping error, and it may exceed the 15s that bounds drawn
  // delays.
  EXPECT_EQ(retryDelay(15s, errorf("wrapped: %w", {serverError(503, "", false, 300s)})), 300s);
  // A zero RetryAfter counts as no request, so the usual range for 1s applies.
  const Duration d = retryDelay(1s, serverError(503, "", false, Duration::zero()));
  EXPECT_GE(d, 1s);
  EXPECT_LT(d, 2s);
  // A smaller request than the drawn delay changes nothing.
  const Duration e = retryDelay(1s, serverError(503, "", false, 1ms));
  EXPECT_GE(e, 1s);
}

TEST(RetryDelay, ScalesWithTheUnit) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 100; ++i) {
    // The third argument replaces the one-second unit, so floor and ceiling become 1ms and 15ms; a
    // floor left at 1s would fail here.
    const Duration d = retryDelay(15ms, Error{}, 1ms);
    ASSERT_GE(d, 1ms);
    ASSERT_LE(d, 15ms);
  }
}

}  // namespace
}  // namespace drel
