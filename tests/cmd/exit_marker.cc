// Preloaded into the program by the end-to-end tests (LD_PRELOAD): when the
// process leaves main or calls exit, the C library runs the destructors of
// every loaded library, this one's included, which writes "left main" to
// the file named by DREL_TEST_EXIT_MARKER. A process cut short (_Exit, a
// signal) leaves the file alone.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((destructor)) void markExit() {
  const char* path = std::getenv("DREL_TEST_EXIT_MARKER");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kText[] = "left main\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, kText, sizeof kText - 1);
  ::close(fd);
}

}  // namespace
