#include <malloc.h>
#include <signal.h>

#include <drel/asio.h>

#include <string>
#include <vector>

#include "cmd/drel-tiny/dispatch.h"
#include "cmd/drel-tiny/process.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor; a refusal is not fatal.
  (void)drel::cli::raiseOpenFileLimit();
  // A closed output stream (`drel-tiny http 80 | head -n 1`) makes writes
  // fail with EPIPE instead of ending the process: the printer drops what
  // it cannot write, and the tunnel goes on.
  (void)::signal(SIGPIPE, SIG_IGN);
  // One malloc arena: the tunnel runs on this thread, and a further arena
  // (for the event thread or a name lookup) would keep pages of its own.
  (void)mallopt(M_ARENA_MAX, 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The run command runs the tunnel on an event loop of this thread until
  // the tunnel ends or a signal comes (run.h).
  const auto forward = [](std::string addr, drel::Options options) {
    return drel::ForwardAsync(std::move(addr), std::move(options));
  };
  // ForwardAsync returns only once everything the tunnel started has
  // ended, so the program leaves main like any other.
  return drel::cli::dispatch(args, drel::cli::Process::real(), forward);
}
