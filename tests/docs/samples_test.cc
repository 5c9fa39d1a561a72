// What the man page and README.md show of the program's output is what
// it prints: the event samples (each event's text line and JSON line, made
// by the printer from the event the sample shows) and the usage text.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "cmd/drel-tiny/printer.h"
#include "cmd/drel-tiny/usage.h"
#include "tests/cmd/fake_process.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(DREL_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines between .nf and .fi of the page's EVENTS section, as they show:
// roff's escapes for the minus, quotes and backslash undone.
std::set<std::string> manPageSamples() {
  std::istringstream in(sourceFile("docs/drel-tiny.1"));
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

// The lines of the ```text blocks in README.md's section `heading`.
std::set<std::string> readmeSamples(const std::string& heading) {
  std::istringstream in(sourceFile("README.md"));
  std::set<std::string> samples;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (!inBlock && line.starts_with("## ")) inSection = line == heading;
    if (!inSection) continue;
    if (line.starts_with("```")) {
      inBlock = !inBlock && line == "```text";
    } else if (inBlock) {
      samples.insert(line);
    }
  }
  return samples;
}

// What the documents show a line of: an event of the tunnel, or the run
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

// A printed line: which sample, in which form, and the line.
struct Printed {
  std::string name;
  bool json;
  std::string line;
};

// Every sample event of the documents, printed as text and as JSON at
// 2026-12-01T10:00:00Z for the local address 127.0.0.1:8080.
std::vector<Printed> printedSamples() {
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
  std::vector<Printed> printed;
  for (const Sample& e : samplesShown) {
    for (const bool json : {false, true}) {
      FakeProcess fp;
      fp.now = std::chrono::system_clock::time_point(1796119200s);
      e.printTo(Printer(json, "127.0.0.1:8080", fp.process()));
      std::string line = json ? fp.out : fp.err;
      EXPECT_TRUE(line.ends_with("\n")) << "the printer wrote no whole line: " << line;
      if (line.ends_with("\n")) line.pop_back();
      printed.push_back({e.name(), json, line});
    }
  }
  return printed;
}

// Each printed line shows among `samples`.
void expectEveryLineShown(const std::set<std::string>& samples, const std::string& document) {
  ASSERT_FALSE(samples.empty()) << "no event samples in " << document;
  for (const Printed& p : printedSamples()) {
    EXPECT_TRUE(samples.contains(p.line))
        << document << " shows no " << (p.json ? "JSON" : "text") << " line of the " << p.name
        << " event as the program prints it:\n"
        << p.line;
  }
}

TEST(ManPage, EventSamplesAreWhatThePrinterWrites) {
  expectEveryLineShown(manPageSamples(), "the EVENTS section of docs/drel-tiny.1");
}

TEST(Readme, EventSamplesAreWhatThePrinterWrites) {
  const std::set<std::string> samples = readmeSamples("## Events");
  expectEveryLineShown(samples, "the Events section of README.md");
  // And nothing else: a sample left from an older printer shows up too.
  std::set<std::string> printed;
  for (const Printed& p : printedSamples()) printed.insert(p.line);
  for (const std::string& line : samples) {
    EXPECT_TRUE(printed.contains(line))
        << "README.md's Events section shows a line the printer does not write:\n"
        << line;
  }
}

TEST(Readme, UsageIsWhatTheProgramPrints) {
  const std::string readme = sourceFile("README.md");
  EXPECT_NE(readme.find("```text\n" + std::string(kUsage) + "```\n"), std::string::npos)
      << "README.md shows no text block that is the usage text, byte for byte:\n"
      << kUsage;
}

}  // namespace
}  // namespace drel::cli
