#pragma once
// Real local services for the comparison, run from Debian's packages as
// children of this process on 127.0.0.1 ports picked here, with their
// files in a temporary directory: never the system's configuration or
// its running services.
//   - nginx: one process (no master), a small static page, no access log,
//     room for thousands of connections, idle keep-alive kept for minutes;
//   - iperf3 -s.
// Both stop (SIGKILL, with everything they started) when the object goes.

#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::bench {

class LocalService {
 public:
  // Starts nginx serving `page` at "/".
  static std::unique_ptr<LocalService> nginx(const std::string& page);
  static std::unique_ptr<LocalService> iperf3();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  // Empty while it runs; otherwise what happened and its log.
  std::string failure();
  // The last `bytes` of its log.
  std::string logTail(std::size_t bytes) const;

 private:
  LocalService() = default;
  // Picks a free port, writes the files `setup` makes for it and starts
  // the argv it returns, until the port accepts connections. Another port
  // is tried when one was taken meanwhile.
  using Setup = std::vector<std::string> (*)(const test::TempDir& dir, int port,
                                             const std::string& page);
  static std::unique_ptr<LocalService> start(const char* name, Setup setup,
                                             const std::string& page);

  std::string name_;
  test::TempDir dir_;
  std::unique_ptr<test::Process> proc_;
  int port_ = 0;
};

}  // namespace drel::bench
