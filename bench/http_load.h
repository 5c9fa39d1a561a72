#pragma once
// HTTP clients on plain blocking sockets for the comparison against a real
// web server behind a tunnel. Each I/O gives up after kIoLimitSeconds, and
// any failure ends the run (die), since a lost or short answer is a fault
// of the tunnel under test.

#include <vector>

namespace drel::bench {

// `count` sequential connections, each: connect, "GET /" with "Connection:
// close", read the whole answer until the server closes. Returns each
// connection's seconds from connect to the end of the answer. Stops early
// when the run is interrupted.
std::vector<double> closingRequests(int port, int count);

// Opens `count` connections and sends one keep-alive "GET /" on each, in
// batches of `batch`, reading every answer in full, so each is connected
// through to the web server. Returns the open descriptors (the caller
// closes them).
std::vector<int> openKeepAlive(int port, int count, int batch = 50);

void closeAll(std::vector<int>& fds);

}  // namespace drel::bench
