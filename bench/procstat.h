#pragma once
// What a process costs, from /proc: its resident memory now and at its
// peak, its thread count and the CPU time of all its threads, those that
// have ended included.

#include <sys/types.h>

#include <optional>

namespace drel::bench {

struct ProcStat {
  long rssKiB = 0;   // VmRSS
  long peakKiB = 0;  // VmHWM
  long threads = 0;  // Threads
  double cpu = 0;    // utime + stime, seconds
  double sys = 0;    // stime alone: the time spent in the kernel
};

// Empty when the process is gone or /proc cannot be read.
std::optional<ProcStat> readProcStat(pid_t pid);

}  // namespace drel::bench
