#pragma once
// The run command behind `drel-tiny http <addr>` and `drel-tiny tcp <addr>`:
// settings from the environment and the flags, checked in a fixed order,
// then the tunnel to the local service.

#include <drel/asio.h>
#include <drel/drel.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/drel-tiny/beside.h"
#include "cmd/drel-tiny/printer.h"
#include "cmd/drel-tiny/process.h"
#include "sdk/base/loop.h"

namespace drel::cli {

class MetricsListener;

// The outcome of reading and checking the settings.
struct RunSetup {
  bool ready = false;  // false: the command ends with `status`; its output is out
  int status = 0;
  Options options;                         // the record for the tunnel, its printer installed
  std::string address;                     // the normalised local address
  std::shared_ptr<const Printer> printer;  // the record's, for the final "error" event
  // The metrics endpoint's socket, when DREL_METRICS_ADDR asks for one.
  std::shared_ptr<MetricsListener> metrics;
};

// Reads the environment and the flags for the command word ("http" or
// "tcp") and fills the record. The first failing check writes its message
// to standard error and decides the status; later checks are not made.
RunSetup setUpRun(std::string_view command, std::vector<std::string> args, const Process& proc);

// Runs the tunnel of a checked setup on an event loop of this thread until
// it ends, and returns the exit status. The first SIGINT or SIGTERM ends the
// tunnel (a cancellation of `forward`'s coroutine) and makes the outcome 0;
// from then on, output that cannot be written at once is given up
// (Process::stopping), and later signals are swallowed. A failure other
// than a termination by the service (which the library has already
// reported) is reported as an "error" event; either way the status is then
// 1.
int runTunnel(const RunSetup& setup, const ForwardFn& forward, const Process& proc);

// Runs the command and returns the exit status: 0, 1 or 2. Under a service
// manager that set $NOTIFY_SOCKET, the tunnel's state is reported to it too
// (notify.h); with DREL_METRICS_ADDR, its figures are served at /metrics
// (metrics_endpoint.h).
int run(std::string_view command, std::vector<std::string> args, const Process& proc,
        const ForwardFn& forward);

}  // namespace drel::cli
