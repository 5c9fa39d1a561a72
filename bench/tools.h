#pragma once
// The measuring tools from Debian's packages, run as public clients of a
// tunnel: iperf3 for bulk throughput, wrk for the connection rate. Each run
// has a time limit; a tool that fails or prints no figure ends the run
// (die) with its output.

#include <cstdint>
#include <string>

namespace drel::bench {

struct IperfOptions {
  int seconds = 4;       // -t
  int omit = 1;          // -O: seconds left out at the start
  bool reverse = false;  // -R: the server (the local service) sends
  int streams = 1;       // -P
};

struct IperfFigures {
  double mibps = -1;  // received, summed over the streams
  double bytes = 0;   // moved in the whole run, the omitted seconds included
};

// mibps is -1, with *error set, when iperf3 reports an error of its own
// (such as a server still busy with the last test, or a connection
// reset), for the caller to decide.
IperfFigures iperfRun(int port, const IperfOptions& o, std::string* error);

struct WrkFigures {
  double perSecond = 0;  // completed requests per second
  std::int64_t requests = 0;
  std::int64_t errors = 0;  // socket errors and non-2xx answers
};

// wrk with `connections` connections for `seconds`, each request with
// "Connection: close", so each request is a new connection.
WrkFigures wrkClosing(int port, int connections, int seconds);

// "OpenSSH_9.2p1 ..." from ssh -V.
std::string opensshVersion();

}  // namespace drel::bench
