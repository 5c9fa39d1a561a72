// Exposes one local service through a drel tunnel, until Ctrl-C:
//
//   DREL_API_KEY=... forward [<local address>]
//
// The local address is "host:port" or "unix://" and a socket path
// (default 127.0.0.1:8080). The API key comes from the environment, as for
// drel-tiny, and so does DREL_ADDR, the control plane to ask (unset: the
// service's own). Events go to standard error as they come; the error that
// ended the tunnel too, with exit status 1. Ctrl-C or SIGTERM ends the
// tunnel and the program with status 0.
//
// A starting point: copy it, and set the Options your tunnel needs.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <drel/drel.h>

namespace {

// "2.7 s"
std::string seconds(drel::Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// One line per event: its type, then the fields it has.
void printEvent(const drel::Event& e) {
  std::string line(drel::EventTypeName(e.Type));
  for (const std::string* field : {&e.URL, &e.Message}) {
    if (!field->empty()) line += " " + *field;
  }
  if (e.Err) line += " (" + e.Err.text() + ")";
  if (e.RetryIn.count() > 0) line += ", retry in " + seconds(e.RetryIn);
  if (e.ExpiresIn.count() > 0) line += " in " + seconds(e.ExpiresIn);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [<local address>]\n", argv[0]);
    return 2;
  }
  const std::string local = argc > 1 ? argv[1] : "127.0.0.1:8080";

  drel::Options options;
  options.Protocol = "http";  // or "tcp", with Port, ProxyProtocol, CIDRAllow, CIDRDeny
  // APIKey stays empty: the library reads DREL_API_KEY itself, so the key
  // never shows on a command line.
  if (const char* url = std::getenv("DREL_ADDR"); url != nullptr && *url != '\0') {
    options.ServerURL = url;
  }
  // Called on a thread of the tunnel's own, one event at a time.
  options.OnEvent = printEvent;

  // SIGINT and SIGTERM are blocked here, before the tunnel starts its
  // threads, so that all of them inherit the mask and the signals reach
  // only `waiter`, which ends the tunnel's scope.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto [scope, cancel] = drel::Scope::root().withCancel();
  std::thread waiter([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });

  // Blocks until the tunnel ends: after a signal with no error, or on an
  // error that retrying cannot mend (a rejected key, a termination by the
  // service). Lost connections are retried inside, as "reconnecting" events.
  const drel::Error err = drel::Forward(scope, local, options);

  // After a signal the tunnel ended as asked, whatever Forward says (before
  // the tunnel was up: "drel: context canceled").
  const bool signalled = scope.ended();
  // A waiter still waiting takes this signal as its own and returns.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (err && !signalled) {
    std::fprintf(stderr, "forward: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
