#include "bench/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace drel::bench {

namespace {

std::atomic<bool> stopAsked{false};

}  // namespace

void watchInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Every thread started from here on inherits the mask; children get
  // their own back when they start.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopAsked.exchange(true)) {
        static const char kNow[] = "\ninterrupted again: stopping now\n";
        (void)!::write(2, kNow, sizeof kNow - 1);
        std::_Exit(130);
      }
      std::fprintf(stderr, "\ninterrupted: stopping after this step (again to stop at once)\n");
    }
  }).detach();
}

bool interrupted() {
  return stopAsked.load();
}

void checkInterrupt() {
  if (interrupted()) throw Interrupted{};
}

}  // namespace drel::bench
