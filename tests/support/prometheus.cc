/*
 * Runs a real Prometheus server as a child process on a free loopback port and reads metrics back
 * through its HTTP API. start() writes the configuration into a temporary directory, spawns the
 * server and hands the object out only once the readiness page answers 200, so the query methods
 * can count on a chosen port. Requests go through get(); query() reduces its JSON answer to one
 * string, and waitFor() polls that string.
 */
#include "tests/support/prometheus.h"

#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/http_get.h"

namespace drel::test {

namespace {

using namespace std::chrono_literals;

// The expression as a query parameter.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum() must not get a negative value, and the shift below has to
  // give an index from 0 to 15. '{' is 0x7B, so it becomes "%7B"; '+' becomes "%2B" and is not
  // read as a space.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The body of an HTTP answer; empty without one.
std::string bodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace

Result<std::unique_ptr<Prometheus>> Prometheus::start(const std::string& target,
                                                      const std::vector<std::string>& ruleFiles) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) {
    return Error::make(
        "prometheus: /usr/bin/prometheus is missing (install the prometheus package)");
  }
  auto dir = TempDir::create("drel-prometheus");
  if (!dir.ok()) return dir.error();
  auto port = freePort();
  if (!port.ok()) return port.error();
  std::unique_ptr<Prometheus> p(new Prometheus());
  p->dir_ = std::move(*dir);
  p->port_ = *port;

  // The scrape time-out stays below the interval because Prometheus rejects a configuration where
  // it is longer.
  std::string conf =
      "global:\n"
      "  scrape_interval: 200ms\n"
      "  scrape_timeout: 150ms\n"
      "  evaluation_interval: 200ms\n"
      "scrape_configs:\n"
      "  - job_name: drel-tiny\n"
      "    static_configs:\n"
      "      - targets: [\"" +
      target + "\"]\n";
  // rule_files is a top-level key, so it can follow the finished scrape_configs list. Prometheus
  // resolves relative paths against the directory of prometheus.yml, which is the temporary one
  // here.
  if (!ruleFiles.empty()) {
    conf += "rule_files:\n";
    for (const auto& f : ruleFiles) conf += "  - \"" + f + "\"\n";
  }
  const std::string confPath = p->dir_.file("prometheus.yml");
  if (Error e = writeFile(confPath, conf, 0644)) return e;
  auto proc = Process::spawn({"/usr/bin/prometheus", "--config.file=" + confPath,
                              "--storage.tsdb.path=" + p->dir_.file("data"),
                              "--web.listen-address=127.0.0.1:" + std::to_string(p->port_)},
                             p->dir_.file("prometheus.log"));
  if (!proc.ok()) return proc.error();
  p->proc_ = std::move(*proc);

  // Up to 300 rounds with 50 ms pauses: about 15 s plus the time the requests take. A server that
  // has exited ends the wait early, and its log goes into the error.
  for (int i = 0; i < 300; ++i) {
    if (p->get("/-/ready").starts_with("HTTP/1.1 200 ")) return p;
    if (p->proc_->exited()) break;
    std::this_thread::sleep_for(50ms);
  }
  return Error::make("prometheus did not start: " + p->log());
}

std::string Prometheus::get(const std::string& target) const {
  // "Connection: close" has the server end the connection after its answer instead of keeping it
  // open for another request.
  return httpExchange(
      "127.0.0.1:" + std::to_string(port_),
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string Prometheus::query(const std::string& expr) const {
  const std::string answer = get("/api/v1/query?query=" + queryEscape(expr));
  // The last argument turns parse exceptions off: a missing or broken body gives a discarded
  // value, reported below as the raw answer in angle brackets.
  const auto json = nlohmann::json::parse(bodyOf(answer), nullptr, false);
  if (json.is_discarded() || json.value("status", "") != "success") return "<" + answer + ">";
  const auto& result = json["data"]["result"];
  if (!result.is_array()) return "<" + answer + ">";
  if (result.empty()) return "<none>";
  if (result.size() > 1) return "<more than one sample: " + result.dump() + ">";
  // A sample is a pair of timestamp and value, the value as a string: [1700000000.5, "3"] gives
  // "3". waitFor() therefore compares text, and "3.0" would not match.
  const auto& value = result[0]["value"];
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return "<" + answer + ">";
  return value[1].get<std::string>();
}

std::string Prometheus::waitFor(const std::string& expr, const std::string& value,
                                std::chrono::milliseconds limit) const {
  // The expression is queried at least once, even with a limit of zero. On a time-out the caller
  // gets the last answer, which shows what was there instead.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last = query(expr);
  while (last != value && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    last = query(expr);
  }
  return last;
}

std::string Prometheus::log() const {
  return readFile(dir_.file("prometheus.log"));
}

}  // namespace drel::test
