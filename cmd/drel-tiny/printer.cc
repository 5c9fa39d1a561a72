#include "cmd/drel-tiny/printer.h"

#include <chrono>
#include <cstdio>
#include <limits>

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
  const std::string err = e.Err ? terminalText(e.Err.text(), false) : "<nil>";
  switch (e.Type) {
    case EventType::Banner:
    case EventType::Terminated:
      return terminalText(e.Message, true) + "\n";
    case EventType::Connected:
    case EventType::Reconnected:
      return format("Forwarding %s -> %s\n", {terminalText(e.URL, false), address});
    case EventType::LocalError:
      return format("Local service unavailable: %s\n", {err});
    case EventType::Reconnecting:
      return format("Connection error (%s), retry in %s\n", {err, roundTo(e.RetryIn, 100ms)});
    case EventType::SessionExpiring:
      return format("Session expires in %s\n", {e.ExpiresIn});
  }
  return format("Error: %s\n", {err});
}

namespace {

// The JSON line of an event named `type`.
std::string jsonLine(std::string_view type, const Event& e, system_clock::time_point now) {
  JSONWriter w;
  w.beginObject();
  w.field("time", timestamp(now));
  w.field("event", type);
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

Printer::Printer(bool json, std::string address, const Process& proc)
    : json_(json), address_(std::move(address)), proc_(proc) {}

void Printer::event(const Event& e) const {
  if (!json_) {
    proc_.err(textLine(e, address_));
    return;
  }
  writeJSON(jsonLine(EventTypeName(e.Type), e, proc_.now()));
}

void Printer::finalError(const Error& err) const {
  if (!json_) {
    proc_.err(format("Error: %s\n", {err ? terminalText(err.text(), false) : "<nil>"}));
    return;
  }
  Event e;
  e.Err = err;
  writeJSON(jsonLine("error", e, proc_.now()));
}

void Printer::writeJSON(const std::string& line) const {
  if (failed_.load()) return;
  if (!proc_.out(line)) failed_.store(true);
}

}  // namespace drel::cli
