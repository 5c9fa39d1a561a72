/*
 * Checks the exact bytes a Printer writes for tunnel events and for the run command's final error:
 * text on the error stream, or JSON lines on the output stream. The table tests wrap either kind
 * in a Report, and print() sends it through a new Printer on a fake process with a fixed clock,
 * then returns the single write for comparison. The tests of the time stamp, of failed writes and
 * of concurrent events set up their own process, because they need another clock, a Printer that
 * outlives one report, or a lock around the recorded writes.
 */
#include "cmd/drel-tiny/printer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "fake_process.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-02-29 23:59:59.999 UTC: a leap day, just before midnight, so a
// rounding clock would show the wrong day.
const system_clock::time_point kNow = system_clock::time_point(1709251199999ms);
// kNow with its 999 ms cut off, so the two must change together. The opening brace is left out;
// tests add it in front and the remaining members behind.
constexpr const char* kStamp = "\"time\":\"2024-02-29T23:59:59Z\"";

const Error kKeepalive = Error::make("drel: keepalive timeout");

// What reaches the printer: an event of the tunnel, or the run command's
// final error.
struct Report {
  // Decides which kind this is: when it is empty, finalError is what gets printed; otherwise
  // finalError is ignored.
  std::optional<Event> event;
  Error finalError;

  void to(const Printer& p) const {
    if (event) {
      p.event(*event);
    } else {
      p.finalError(finalError);
    }
  }
  std::string name() const { return event ? std::string(EventTypeName(event->Type)) : "error"; }
};

// Sets nothing but the type, so the tables can also show how a printer treats empty fields, such
// as a LocalError without an error.
Report ev(EventType type) {
  Event e;
  e.Type = type;
  return Report{e, {}};
}
// `fill` edits the event inside the report in place; the optional is known to hold one, since
// ev(type) has just put it there.
template <class F>
Report ev(EventType type, F fill) {
  Report r = ev(type);
  fill(*r.event);
  return r;
}
Report finalError(Error e) {
  return Report{std::nullopt, std::move(e)};
}

// Prints one report and returns what went out, checking that it took
// exactly one write and that the other stream stayed untouched.
std::string print(bool json, const Report& r) {
  FakeProcess fp;
  fp.now = kNow;
  r.to(Printer(json, "127.0.0.1:8080", fp.process()));
  auto& writes = json ? fp.outWrites : fp.errWrites;
  auto& other = json ? fp.errWrites : fp.outWrites;
  EXPECT_EQ(writes.size(), 1u) << r.name();
  EXPECT_TRUE(other.empty()) << r.name();
  // A failed EXPECT does not end the function, and front() on an empty vector is undefined, hence
  // the fallback to an empty string.
  return writes.empty() ? "" : writes.front();
}

// Retry delays are rounded to tenths of a second (2718281828 ns gives 2.7s), but the session's
// remaining time is not (1234567 us gives 1.234567s). A Terminated line shows the message and
// drops the reason, and an absent error reads <nil>.
TEST(TextPrinter, LineOfEveryEventType) {
  struct Case {
    Report report;
    std::string want;
  } cases[] = {
      {ev(EventType::Banner, [](Event& e) { e.Message = "Welcome!\nSecond line"; }),
       "Welcome!\nSecond line\n"},
      {ev(EventType::Connected, [](Event& e) { e.URL = "https://demo.drel.dev"; }),
       "Forwarding https://demo.drel.dev -> 127.0.0.1:8080\n"},
      {ev(EventType::Reconnected, [](Event& e) { e.URL = "tcp://edge.drel.dev:4242"; }),
       "Forwarding tcp://edge.drel.dev:4242 -> 127.0.0.1:8080\n"},
      {ev(EventType::Terminated,
          [](Event& e) {
            e.Message = "tunnel was deleted";
            e.Reason = "deleted";
          }),
       "tunnel was deleted\n"},
      {ev(EventType::LocalError,
          [](Event& e) { e.Err = Error::make("dial tcp: connection refused"); }),
       "Local service unavailable: dial tcp: connection refused\n"},
      {ev(EventType::LocalError), "Local service unavailable: <nil>\n"},
      {ev(EventType::Reconnecting,
          [](Event& e) {
            e.Err = kKeepalive;
            e.RetryIn = 2718281828ns;
          }),
       "Connection error (drel: keepalive timeout), retry in 2.7s\n"},
      {ev(EventType::SessionExpiring, [](Event& e) { e.ExpiresIn = 300s; }),
       "Session expires in 5m0s\n"},
      {ev(EventType::SessionExpiring, [](Event& e) { e.ExpiresIn = 1234567us; }),
       "Session expires in 1.234567s\n"},
      {finalError(Error::make("drel: invalid API key")), "Error: drel: invalid API key\n"},
      {finalError(Error{}), "Error: <nil>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(false, c.report), c.want) << c.report.name();
}

// What the node and the control plane send reaches the terminal with its
// control characters escaped, so that neither can retitle, clear or
// otherwise command the user's terminal, nor fake a line of its own. A
// banner keeps its lines.
TEST(TextPrinter, RemoteTextCannotCommandTheTerminal) {
  // The terminal sequence that sets the window title, ended by BEL; the next one erases the
  // screen.
  const std::string retitle = "\x1b]0;pwned\x07";
  const std::string clear = "\x1b[2J";
  // The line break would let the error text put a convincing "Forwarding" line of its own on the
  // screen.
  const Error remote = Error::make("drel: " + clear + "maintenance\nForwarding https://evil");
  // A raw string: the backslashes are the characters expected in the output, not escapes.
  const std::string remoteShown = R"(drel: \x1b[2Jmaintenance\nForwarding https://evil)";
  // The banner also carries U+009B, a one-character form of ESC [. In UTF-8 it takes two bytes,
  // both above 0x7f, so a filter for bytes below 0x20 would let it through. Its closing CR LF is
  // kept, and the printer still adds its own newline.
  struct Case {
    Report report;
    std::string want;
  } cases[] = {
      {ev(EventType::Banner,
          [&](Event& e) { e.Message = retitle + "Welcome\nto \u009b2Jthe node\r\n"; }),
       "\\x1b]0;pwned\\aWelcome\nto \\u009b2Jthe node\r\n\n"},
      {ev(EventType::Terminated,
          [&](Event& e) { e.Message = "tunnel terminated by server (" + clear + ")"; }),
       "tunnel terminated by server (\\x1b[2J)\n"},
      {ev(EventType::Connected, [&](Event& e) { e.URL = "https://x" + retitle; }),
       "Forwarding https://x\\x1b]0;pwned\\a -> 127.0.0.1:8080\n"},
      {ev(EventType::Reconnecting,
          [&](Event& e) {
            e.Err = remote;
            e.RetryIn = 1s;
          }),
       "Connection error (" + remoteShown + "), retry in 1s\n"},
      {finalError(remote), "Error: " + remoteShown + "\n"},
      {ev(EventType::LocalError, [&](Event& e) { e.Err = remote; }),
       "Local service unavailable: " + remoteShown + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(false, c.report), c.want) << c.report.name();
}

// Text rounds to the nearest 100 ms with halves away from zero: 1249 ms gives 1.2s, 1250 ms gives
// 1.3s and -1250 ms gives -1.3s. JSON keeps the unrounded seconds and leaves the member out only
// at exactly zero, so 49 ms reads "0s" in text yet 0.049 in JSON. The largest Duration would round
// up to 9223372036.9 s, past what it can hold, so it is shown unrounded.
TEST(Printer, RetryDelayTable) {
  struct Case {
    Duration retry;
    std::string text;
    std::string json;  // the retry_in member, or empty when left out
  } cases[] = {
      {1250ms, "1.3s", ",\"retry_in\":1.25"},
      {1249ms, "1.2s", ",\"retry_in\":1.249"},
      {949ms, "900ms", ",\"retry_in\":0.949"},
      {950ms, "1s", ",\"retry_in\":0.95"},
      {15s, "15s", ",\"retry_in\":15"},
      {300s, "5m0s", ",\"retry_in\":300"},
      {0ns, "0s", ""},
      {49ms, "0s", ",\"retry_in\":0.049"},
      {50ms, "100ms", ",\"retry_in\":0.05"},
      {1ns, "0s", ",\"retry_in\":1e-9"},
      {-1250ms, "-1.3s", ",\"retry_in\":-1.25"},
      {-1249ms, "-1.2s", ",\"retry_in\":-1.249"},
      // Rounding saturates at the ends of the range.
      {Duration::max(), "2562047h47m16.854775807s", ",\"retry_in\":9223372036.854776"},
      {Duration::min(), "-2562047h47m16.854775808s", ",\"retry_in\":-9223372036.854776"},
  };
  for (const auto& c : cases) {
    const Report e = ev(EventType::Reconnecting, [&](Event& x) {
      x.Err = Error::make("lost");
      x.RetryIn = c.retry;
    });
    EXPECT_EQ(print(false, e), "Connection error (lost), retry in " + c.text + "\n")
        << c.retry.count();
    EXPECT_EQ(print(true, e), std::string("{") + kStamp +
                                  ",\"event\":\"reconnecting\",\"error\":\"lost\"" + c.json + "}\n")
        << c.retry.count();
  }
}

TEST(JsonPrinter, Lines) {
  struct Case {
    Report report;
    std::string want;  // the members after "time"
  } cases[] = {
      {ev(EventType::SessionExpiring, [](Event& e) { e.ExpiresIn = 300s; }),
       R"("event":"session_expiring","expires_in":300)"},
      {ev(EventType::Terminated,
          [](Event& e) {
            e.Message = "tunnel was deleted";
            e.Reason = "deleted";
          }),
       R"("event":"terminated","message":"tunnel was deleted","reason":"deleted")"},
      {ev(EventType::Reconnecting,
          [](Event& e) {
            e.Err = kKeepalive;
            e.RetryIn = 2718281828ns;
          }),
       R"("event":"reconnecting","error":"drel: keepalive timeout","retry_in":2.718281828)"},
      {ev(EventType::Connected, [](Event& e) { e.URL = "https://demo.drel.dev/?a=1&b=<2>"; }),
       R"("event":"connected","url":"https://demo.drel.dev/?a=1\u0026b=\u003c2\u003e")"},
      {finalError(Error::make("bad <key> & \"more\"")),
       R"("event":"error","error":"bad \u003ckey\u003e \u0026 \"more\"")"},
      {ev(EventType::Banner,
          [](Event& e) { e.Message = "a\nb\t\x01\xe2\x80\xa8\xe2\x80\xa9\xff\\"; }),
       "\"event\":\"banner\",\"message\":\"a\\nb\\t\\u0001\\u2028\\u2029\xef\xbf\xbd\\\\\""},
      {finalError(Error{}), R"("event":"error")"},
      {ev(EventType::LocalError, [](Event& e) { e.Err = Error::make(""); }),
       R"("event":"local_error")"},
      {ev(EventType::Reconnected,
          [](Event& e) {
            // Sets all the optional fields at once to pin the order of the members.
            e.URL = "u";
            e.Message = "m";
            e.Reason = "r";
            e.Err = Error::make("e");
            e.RetryIn = 1500ms;
            e.ExpiresIn = 2s;
          }),
       R"("event":"reconnected","url":"u","message":"m","reason":"r","error":"e",)"
       R"("retry_in":1.5,"expires_in":2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print(true, c.report), std::string("{") + kStamp + "," + c.want + "}\n")
        << c.report.name();
  }
}

// The second and third times are 1 ms apart on either side of midnight after a leap day: the first
// must stay on 29 February, which rounding would break, and the next must move to 1 March.
TEST(JsonPrinter, TimeStampIsUtcWholeSeconds) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point(1709251199999ms), "2024-02-29T23:59:59Z"},
      {system_clock::time_point(1709251200000ms), "2024-03-01T00:00:00Z"},
      {system_clock::time_point(4102444799s), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.now = c.t;
    Printer(true, "", fp.process()).event(*ev(EventType::Banner).event);
    EXPECT_EQ(fp.out, "{\"time\":\"" + c.want + "\",\"event\":\"banner\"}\n");
  }
}

TEST(JsonPrinter, AFailedWriteSilencesLaterEvents) {
  FakeProcess fp;
  fp.outFails = true;
  const Printer p(true, "", fp.process());
  ev(EventType::Banner).to(p);
  // The stream works again from here on, so silence afterwards can only come from what the printer
  // remembers.
  fp.outFails = false;
  ev(EventType::Connected).to(p);
  finalError(Error::make("drel: boom")).to(p);
  // The one recorded write is the failed attempt, which left nothing in fp.out. The final error is
  // dropped as well and does not move to the error stream.
  EXPECT_EQ(fp.outWrites.size(), 1u);
  EXPECT_EQ(fp.out, "");
  EXPECT_EQ(fp.err, "");

  // Text mode has no such memory.
  FakeProcess tp;
  const Printer text(false, "", tp.process());
  ev(EventType::Banner).to(text);
  ev(EventType::Banner).to(text);
  EXPECT_EQ(tp.errWrites.size(), 2u);
}

TEST(JsonPrinter, ConcurrentEventsStayWholeLines) {
  // The run command's final event may meet a late event of a forwarding
  // task; each must still go out as one whole line.
  std::mutex mu;
  std::vector<std::string> writes;
  Process proc;
  proc.out = [&](std::string_view s) {
    std::lock_guard<std::mutex> lk(mu);
    writes.emplace_back(s);
    // Reports success; a failed write would silence the printer for the rest of the test.
    return true;
  };
  proc.err = [](std::string_view) { return true; };
  proc.now = [] { return kNow; };
  const Printer p(true, "", proc);
  constexpr int kPerTask = 200;
  std::thread other([&] {
    for (int i = 0; i < kPerTask; ++i) ev(EventType::LocalError).to(p);
  });
  for (int i = 0; i < kPerTask; ++i) finalError(Error{}).to(p);
  // Joined before `writes` is read, since the checks below take no lock.
  other.join();
  // 2 * 200 = 400 entries: fewer means a lost event, more means a line split over several writes.
  ASSERT_EQ(writes.size(), 2u * kPerTask);
  for (const auto& w : writes) {
    // The threads may interleave in any order, so each entry is matched against both possible
    // lines. The fixed clock and the empty errors make each of them one exact string.
    EXPECT_TRUE(w == std::string("{") + kStamp + ",\"event\":\"error\"}\n" ||
                w == std::string("{") + kStamp + ",\"event\":\"local_error\"}\n")
        << w;
  }
}

}  // namespace
}  // namespace drel::cli
