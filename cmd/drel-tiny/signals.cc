#include "cmd/drel-tiny/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace drel::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kSignaled = 's';
constexpr char kRelease = 'r';

// The handler can do nothing but write a byte; a watcher thread reads it.
// The pipe is made once and kept for the life of the process, so a handler
// that runs late on some other thread never writes to a closed descriptor.
int gPipe[2] = {-1, -1};
std::once_flag gPipeOnce;
struct sigaction gPrevious[2];

extern "C" void onSignal(int) {
  const int saved = errno;
  const char b = kSignaled;
  // A full pipe already holds a wake-up; losing this byte is harmless.
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &b, 1);
  errno = saved;
}

void makePipe() {
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
}

// Drops bytes left from an earlier capture.
void drain() {
  char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

SignalCapture::SignalCapture(const Scope& parent) {
  std::tie(scope_, cancel_) = parent.withCancel();
  std::call_once(gPipeOnce, makePipe);
  if (gPipe[0] < 0) return;  // no pipe: signals keep their ordinary effect
  drain();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  watcher_ = std::thread([this] { watch(); });
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &gPrevious[i]);
}

SignalCapture::~SignalCapture() {
  if (watcher_.joinable()) {
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    const char b = kRelease;
    while (::write(gPipe[1], &b, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  cancel_();
}

void SignalCapture::watch() {
  for (;;) {
    pollfd p{gPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char buf[64];
    const ssize_t n = ::read(gPipe[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kRelease) return;
      if (!signaled_.exchange(true)) cancel_();
    }
  }
}

}  // namespace drel::cli
