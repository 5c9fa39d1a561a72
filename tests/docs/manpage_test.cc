// The samples of the man page's EVENTS section are what the program
// prints: each event's text line and JSON line, made by the printer from
// the event the sample shows.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "cmd/drel-tiny/printer.h"
#include "tests/cmd/fake_process.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;

// The lines between .nf and .fi of the page's EVENTS section, as they show:
// roff's escapes for the minus, quotes and backslash undone.
std::set<std::string> eventSamples() {
  std::ifstream in(std::string(DREL_SOURCE_DIR) + "/docs/drel-tiny.1");
  std::set<std::string> samples;
  bool events = false, fill = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) events = line == ".SH EVENTS";
    if (line == ".nf") fill = false;
    if (line == ".fi") fill = true;
    if (!events || fill || line.starts_with(".")) continue;
    std::string shown;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        shown += '-';
        ++i;
      } else if (line.compare(i, 2, "\\e") == 0) {
        shown += '\\';
        ++i;
      } else if (line.compare(i, 4, "\\(dq") == 0 || line.compare(i, 4, "\\(aq") == 0) {
        shown += line[i + 2] == 'd' ? '"' : '\'';
        i += 3;
      } else if (line.compare(i, 2, "\\&") == 0) {
        ++i;
      } else {
        shown += line[i];
      }
    }
    samples.insert(shown);
  }
  return samples;
}

// What the page shows a line of: an event of the tunnel, or the run
// command's final error.
struct Sample {
  std::optional<Event> event;
  Error finalError;

  std::string name() const { return event ? std::string(EventTypeName(event->Type)) : "error"; }
  void printTo(const Printer& p) const {
    if (event) {
      p.event(*event);
    } else {
      p.finalError(finalError);
    }
  }
};

Sample event(EventType type, const std::function<void(Event&)>& fill) {
  Event e;
  e.Type = type;
  fill(e);
  return Sample{e, {}};
}

TEST(ManPage, EventSamplesAreWhatThePrinterWrites) {
  const std::set<std::string> samples = eventSamples();
  ASSERT_FALSE(samples.empty()) << "no sample lines in the EVENTS section of docs/drel-tiny.1";
  const std::string url = "https://demo.example.com";
  const Sample samplesShown[] = {
      event(EventType::Banner,
            [](Event& e) { e.Message = "Tunnels on the free plan end after 8 hours."; }),
      event(EventType::Connected, [&](Event& e) { e.URL = url; }),
      event(EventType::Reconnected, [&](Event& e) { e.URL = url; }),
      event(EventType::Reconnecting,
            [](Event& e) {
              e.Err = Error::make("drel: keepalive timeout");
              e.RetryIn = 2718281828ns;
            }),
      event(EventType::SessionExpiring, [](Event& e) { e.ExpiresIn = 300s; }),
      event(EventType::Terminated,
            [](Event& e) {
              e.Message = "tunnel was deleted";
              e.Reason = "deleted";
            }),
      event(EventType::LocalError,
            [](Event& e) {
              e.Err = Error::make("dial tcp 127.0.0.1:8080: connect: Connection refused");
            }),
      Sample{std::nullopt, Error::make("drel: server responded with status 401")},
  };
  for (const Sample& e : samplesShown) {
    for (const bool json : {false, true}) {
      FakeProcess fp;
      // 2026-12-01T10:00:00Z
      fp.now = std::chrono::system_clock::time_point(1796119200s);
      e.printTo(Printer(json, "127.0.0.1:8080", fp.process()));
      std::string line = json ? fp.out : fp.err;
      ASSERT_TRUE(line.ends_with("\n")) << line;
      line.pop_back();
      EXPECT_TRUE(samples.contains(line))
          << "docs/drel-tiny.1 shows no " << (json ? "JSON" : "text") << " line of the " << e.name()
          << " event as the program prints it:\n"
          << line;
    }
  }
}

}  // namespace
}  // namespace drel::cli
