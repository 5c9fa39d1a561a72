/*
 * Runs iperf3, wrk and ssh as child processes and turns what they print into figures. wrk goes
 * through runTool, which ends the benchmark on a failed run, and its text is then picked apart by
 * label. iperfRun starts its tool itself, because an error that iperf3 reports in its JSON goes
 * back to the caller instead of ending the benchmark.
 */
#include "bench/tools.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bench/load.h"
#include "tests/support/process.h"

namespace drel::bench {

namespace {

std::string runTool(const std::vector<std::string>& argv, int seconds) {
  auto r = test::run(argv, {}, std::chrono::seconds(seconds));
  if (!r.ok()) die(argv[0] + ": " + r.error().text());
  if (r->exitStatus != 0) {
    die(argv[0] + " failed (status " + std::to_string(r->exitStatus) + "):\n" + r->output);
  }
  return r->output;
}

// The first number after `label` in `text`; dies when there is none.
double figureAfter(const std::string& text, const std::string& label, const std::string& tool) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) die(tool + " printed no \"" + label + "\":\n" + text);
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The sum of the whole numbers in `line`: "connect 0, read 2, write 0" is 2.
std::int64_t sumOfCounts(const std::string& line) {
  std::int64_t sum = 0, n = 0;
  // The added space closes a number that ends the line: without it, " 7" would leave 7 in n and
  // return 0.
  for (const char c : line + " ") {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else {
      sum += n;
      n = 0;
    }
  }
  return sum;
}

// The rest of the line after `label`, up to the newline or the end of the text. A missing label
// gives an empty string, which sumOfCounts turns into 0, so an error line that wrk leaves out
// counts as no errors.
std::string lineWith(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  return text.substr(at + label.size(), text.find('\n', at) - at - label.size());
}

}  // namespace

IperfFigures iperfRun(int port, const IperfOptions& o, std::string* error) {
  std::vector<std::string> argv = {"/usr/bin/iperf3",
                                   "-c",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-t",
                                   std::to_string(o.seconds),
                                   "-O",
                                   std::to_string(o.omit),
                                   "-P",
                                   std::to_string(o.streams),
                                   "--connect-timeout",
                                   "5000",
                                   "-J"};
  if (o.reverse) argv.push_back("-R");
  // The limit covers the measured and the omitted seconds plus 20 for connecting and finishing: 4
  // + 1 + 20 = 25 s with the default options.
  auto r = test::run(argv, {}, std::chrono::seconds(o.seconds + o.omit + 20));
  if (!r.ok()) die("iperf3: " + r.error().text());
  try {
    const auto j = nlohmann::json::parse(r->output);
    // Looked at before the exit status: iperf3 also exits non-zero when it reports an error, and
    // the check below would then die instead of handing the text to the caller.
    if (j.contains("error")) {
      *error = j["error"].get<std::string>();
      return {};
    }
    if (r->exitStatus != 0) die("iperf3 failed (status " + std::to_string(r->exitStatus) + ")");
    IperfFigures f;
    const double bits = j.at("end").at("sum_received").at("bits_per_second").get<double>();
    // Bits to bytes to MiB: 83886080 bits per second is 10 MiB/s.
    f.mibps = bits / 8 / (1 << 20);
    // The end's sums leave the omitted seconds out; the intervals keep
    // them, marked.
    for (const auto& i : j.at("intervals")) f.bytes += i.at("sum").at("bytes").get<double>();
    return f;
  } catch (const nlohmann::json::exception& e) {
    die(std::string("iperf3 output: ") + e.what() + "\n" + r->output.substr(0, 2000));
  }
}

WrkFigures wrkClosing(int port, int connections, int seconds) {
  const std::string out =
      runTool({"/usr/bin/wrk", "-t", "2", "-c", std::to_string(connections), "-d",
               std::to_string(seconds) + "s", "--timeout", "5s", "-H", "Connection: close",
               "http://127.0.0.1:" + std::to_string(port) + "/"},
              seconds + 30);
  WrkFigures f;
  f.perSecond = figureAfter(out, "Requests/sec:", "wrk");
  // "N requests in 4.00s, ..."
  if (const std::size_t at = out.find(" requests in "); at != std::string::npos) {
    // The count stands before the match, so step back to the start of its line, or of the text
    // when no newline precedes it. atoll skips the indent and stops at the blank after the digits.
    std::size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    f.requests = std::atoll(out.c_str() + start);
  }
  // With "connect 0, read 2, write 0, timeout 1" and 5 bad responses this is 3 + 5 = 8.
  f.errors = sumOfCounts(lineWith(out, "Socket errors:")) +
             sumOfCounts(lineWith(out, "Non-2xx or 3xx responses:"));
  return f;
}

std::string opensshVersion() {
  auto r = test::run({"/usr/bin/ssh", "-V"}, {}, std::chrono::seconds(10));
  if (!r.ok()) return "unknown";
  std::string v = r->output;
  if (const std::size_t nl = v.find('\n'); nl != std::string::npos) v.resize(nl);
  return v;
}

}  // namespace drel::bench
