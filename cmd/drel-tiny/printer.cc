#include "cmd/drel-tiny/printer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include "sdk/base/json_write.h"
#include "sdk/base/text.h"

namespace drel::cli {

namespace {

using std::chrono::system_clock;

// Rounds to the nearest multiple of m, halves away from zero, saturating
// at the ends of the range.
Duration roundTo(Duration d, Duration m) {
  const std::int64_t n = d.count();
  const std::int64_t step = m.count();
  std::int64_t r = n % step;
  const auto lessThanHalf = [step](std::int64_t x) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(step);
  };
  if (n < 0) {
    r = -r;
    if (lessThanHalf(r)) return Duration(n + r);
    if (n >= std::numeric_limits<std::int64_t>::min() + (step - r)) return Duration(n - step + r);
    return Duration(std::numeric_limits<std::int64_t>::min());
  }
  if (lessThanHalf(r)) return Duration(n - r);
  if (n <= std::numeric_limits<std::int64_t>::max() - (step - r)) return Duration(n + step - r);
  return Duration(std::numeric_limits<std::int64_t>::max());
}

// Whole seconds plus the rest as a fraction, without rounding.
double inSeconds(Duration d) {
  const std::int64_t n = d.count();
  constexpr std::int64_t kSecond = 1000000000;
  return static_cast<double>(n / kSecond) + static_cast<double>(n % kSecond) / 1e9;
}

// RFC 3339 in UTC with whole seconds: 2024-05-01T12:00:00Z.
std::string timestamp(system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

}  // namespace

// What comes from the node or the control plane (banners, termination
// messages, public URLs, error texts) reaches the terminal with its
// control characters escaped: messages may span lines, the rest is one
// line.
std::string textLine(const Event& e, const std::string& address) {
  using namespace std::chrono_literals;
  const std::string_view type = e.Type;
  if (type == EventBanner || type == EventTerminated) return terminalText(e.Message, true) + "\n";
  if (type == EventConnected || type == EventReconnected) {
    return format("Forwarding %s -> %s\n", {terminalText(e.URL, false), address});
  }
  const std::string err = e.Err ? terminalText(e.Err.text(), false) : "<nil>";
  if (type == EventLocalError) return format("Local service unavailable: %s\n", {err});
  if (type == EventReconnecting) {
    return format("Connection error (%s), retry in %s\n", {err, roundTo(e.RetryIn, 100ms)});
  }
  if (type == EventSessionExpiring) return format("Session expires in %s\n", {e.ExpiresIn});
  return format("Error: %s\n", {err});
}

namespace {

std::string jsonLine(const Event& e, system_clock::time_point now) {
  JSONWriter w;
  w.beginObject();
  w.field("time", timestamp(now));
  w.field("event", e.Type);
  w.fieldOmitEmpty("url", e.URL);
  w.fieldOmitEmpty("message", e.Message);
  w.fieldOmitEmpty("reason", e.Reason);
  w.fieldOmitEmpty("error", e.Err ? e.Err.text() : std::string());
  w.fieldOmitEmpty("retry_in", inSeconds(e.RetryIn));
  w.fieldOmitEmpty("expires_in", inSeconds(e.ExpiresIn));
  w.endObject();
  return w.take() + "\n";
}

}  // namespace

std::function<void(Event)> printer(bool json, std::string address, const Process& proc) {
  if (!json) {
    return [err = proc.err, address = std::move(address)](Event e) { err(textLine(e, address)); };
  }
  // Shared by the copies of the callback; atomic because the run command's
  // final event may race a late event of a finishing forwarding task.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return [out = proc.out, now = proc.now, failed](Event e) {
    if (failed->load()) return;
    if (!out(jsonLine(e, now()))) failed->store(true);
  };
}

}  // namespace drel::cli
