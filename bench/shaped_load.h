#pragma once
// The public clients of the shaped-uplink rows: a few bulk downloads from
// the sink (load.h) that keep the tunnel's uplink full, and meanwhile small
// requests, one at a time, each on a fresh connection: what a tunnel
// serving a web page next to a few large files sees.
//
// The downloads start first and run for a warm-up, so that every queue on
// the way is full; then, for the measured window, the requests go one
// after another, and each download's bytes in the window give its rate.
// A request that has no answer within its limit counts as unanswered.

#include <vector>

namespace drel::bench {

struct ShapedOptions {
  int downloads = 4;
  int warmupSeconds = 5;
  int seconds = 30;      // the measured window
  int answerLimit = 15;  // seconds a request may wait for its answer
  int pauseMs = 100;     // between one request's end and the next one's start
};

struct ShapedFigures {
  // Each request's seconds from connect to the end of its answer; an
  // unanswered one counts as the limit.
  std::vector<double> latencies;
  int unanswered = 0;
  // Each download's rate in the window, Mbit/s of payload.
  std::vector<double> downloadMbps;
  // Downloads that ended before the window did: nothing moved for
  // kIoLimitSeconds (the sink's and the clients' limit on one read or
  // write), or the connection broke.
  int downloadsEnded = 0;
  bool interrupted = false;  // the run stopped early on Ctrl-C
};

// Runs the workload against the tunnel's public port. Bounded: warm-up,
// window, and one last request's limit.
ShapedFigures shapedRun(int publicPort, const ShapedOptions& o);

// Jain's fairness index of the rates: 1 when all are equal, 1/n when one
// takes everything.
double jainIndex(const std::vector<double>& rates);

}  // namespace drel::bench
