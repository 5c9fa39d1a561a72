/*
 * Implements the process's output and its other callbacks on POSIX descriptors. The two writers
 * built in real() share one eventfd as their stop: a writer that finds its stream full polls the
 * stream and the eventfd together, so one trip releases both. How a stream is reached is decided
 * once, when its writer is made, and that choice is shared by copies of the writer.
 */
#include "cmd/drel-tiny/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace drel::cli {

std::shared_ptr<WriteStop> WriteStop::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::shared_ptr<WriteStop>(new WriteStop(fd));
}

WriteStop::~WriteStop() {
  ::close(fd_);
}

// Nothing here reads the counter back, so one write leaves the eventfd readable, and a trip that
// comes before the wait still ends it.
void WriteStop::trip() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

namespace {

// How a writer reaches its stream.
struct Stream {
  int fd = -1;
  bool socket = false;  // non-blocking sends
  bool own = false;     // a description of our own, closed with the writer
  ~Stream() {
    if (own) ::close(fd);
  }
};

std::shared_ptr<Stream> streamFor(int fd) {
  auto s = std::make_shared<Stream>();
  s->fd = fd;
  struct stat st {};
  // A descriptor that cannot be examined is still written to, with plain write(); a regular file
  // takes the same path.
  if (::fstat(fd, &st) != 0) return s;
  if (S_ISSOCK(st.st_mode)) {
    s->socket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Where this fails (no reader yet, no /proc, no permission), writes
    // block as they always did.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      s->fd = own;
      s->own = true;
    }
  }
  return s;
}

bool writeAll(const Stream& out, std::string_view s, const WriteStop* stop) {
  while (!s.empty()) {
    const ssize_t n = out.socket ? ::send(out.fd, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(out.fd, s.data(), s.size());
    if (n >= 0) {
      // After a short write only the rest is retried: 4 of 10 bytes sent leave the last 6 for the
      // next round.
      s.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Full: room, or the stop, whichever comes first.
    pollfd p[2] = {{out.fd, POLLOUT, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    // Without a stop the second entry holds -1, which poll() ignores. An error or hangup on the
    // stream also ends the wait, and the next write then reports it.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    // The stop wins even if room appeared too; bytes already written stay out. As it is looked at
    // only when the stream is full, text that fits still goes out after a trip.
    if ((p[1].revents & POLLIN) != 0) return false;
  }
  return true;
}

}  // namespace

Writer fdWriter(int fd, std::shared_ptr<const WriteStop> stop) {
  return [out = streamFor(fd), stop = std::move(stop)](std::string_view s) {
    return writeAll(*out, s, stop.get());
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
  std::shared_ptr<const WriteStop> stop = WriteStop::make();
  p.out = fdWriter(STDOUT_FILENO, stop);
  p.err = fdWriter(STDERR_FILENO, stop);
  // If no eventfd could be made, `stopping` stays empty, so callers must test it first.
  if (stop) p.stopping = [stop] { stop->trip(); };
  p.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v != nullptr ? v : "");
  };
  p.exit = [](int status) { endProcess(status); };
  p.now = [] { return std::chrono::system_clock::now(); };
  return p;
}

}  // namespace drel::cli
