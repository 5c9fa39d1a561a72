#pragma once
// Debian's Prometheus server on 127.0.0.1 with a free port, scraping one
// target's /metrics every 200 ms into a temporary directory, for tests
// that read a program's metrics the way users do: through Prometheus' own
// query API.
//
// Needs the prometheus package; without it start() fails.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <drel/error.h>
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

class Prometheus {
 public:
  // Scrapes `target` ("127.0.0.1:PORT") as the job "drel-tiny", and
  // evaluates the rule files given. Returns once the server is ready.
  static Result<std::unique_ptr<Prometheus>> start(const std::string& target,
                                                   const std::vector<std::string>& ruleFiles = {});

  // The value of the instant query's only sample ("3"); "<none>" when the
  // result is empty, or what went wrong in angle brackets.
  std::string query(const std::string& expr) const;
  // Waits up to `limit` until query(expr) gives `value`; the last answer.
  std::string waitFor(const std::string& expr, const std::string& value,
                      std::chrono::milliseconds limit) const;
  // The whole answer of GET `target` on the server's API ("/api/v1/rules").
  std::string get(const std::string& target) const;
  // The server's log so far.
  std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace drel::test
