#include "cmd/drel-tiny/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace drel::cli {

Writer fdWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
}

bool raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == lim.rlim_max) return true;
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

void endProcess(int status) {
  std::exit(status);
}

Process Process::real() {
  Process p;
  p.out = fdWriter(STDOUT_FILENO);
  p.err = fdWriter(STDERR_FILENO);
  p.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v != nullptr ? v : "");
  };
  p.exit = [](int status) { endProcess(status); };
  p.now = [] { return std::chrono::system_clock::now(); };
  return p;
}

}  // namespace drel::cli
