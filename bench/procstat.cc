#include "bench/procstat.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/tempdir.h"

namespace drel::bench {

namespace {

// The number after "Name:" in a /proc status text; -1 when absent.
long field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

std::optional<ProcStat> readProcStat(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = "\n" + test::readFile(dir + "/status");
  const std::string stat = test::readFile(dir + "/stat");
  // "pid (comm) state ppid ...": utime and stime are the 14th and 15th
  // fields, the 12th and 13th after the closing parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  ProcStat s;
  s.rssKiB = field(status, "VmRSS");
  s.peakKiB = field(status, "VmHWM");
  s.threads = field(status, "Threads");
  if (s.rssKiB < 0 || s.peakKiB < 0 || s.threads < 0) return std::nullopt;
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpu = static_cast<double>(utime + stime) / tick;
  s.sys = static_cast<double>(stime) / tick;
  return s;
}

}  // namespace drel::bench
