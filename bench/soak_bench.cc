// A long run through the drel-tiny program: `connections` sequential
// request-answer connections, with its resident memory, peak, thread count
// and CPU time sampled every `every` connections, then at moments after
// the traffic stopped, to see whether they come back down. Then `bursts`
// times `parallel` connections open at once, sampled while they are open
// and a second after they were closed.
//
//   soak_bench [connections=10000] [every=1000] [parallel=300] [bursts=5]
//
// Needs root, like fwd_bench.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>

#include "bench/load.h"
#include "bench/procstat.h"
#include "bench/stats.h"
#include "bench/tunnels.h"

namespace {

using namespace drel::bench;
using namespace std::chrono_literals;

void sample(const Tunnel& t, const std::string& when, const std::vector<double>& lastBatch) {
  auto s = readProcStat(t.pid());
  if (!s) die("drel-tiny is gone");
  std::printf("%-22s %10.1f %10.1f %8ld %8.2f", when.c_str(), s->rssKiB / 1024.0,
              s->peakKiB / 1024.0, s->threads, s->cpu);
  if (!lastBatch.empty()) {
    std::printf(" %10.3f %10.3f", quantile(lastBatch, 0.5) * 1e3, quantile(lastBatch, 0.99) * 1e3);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int every = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int parallel = argc > 3 ? std::atoi(argv[3]) : 300;
  const int bursts = argc > 4 ? std::atoi(argv[4]) : 5;
  // Each open connection costs the sink and the driver a descriptor each,
  // and drel-tiny two: stay well below the usual limit of 1024.
  if (total < 1 || total > 1000000 || every < 1 || parallel < 1 || parallel > 400 || bursts < 0 ||
      bursts > 100) {
    die("usage: soak_bench [connections=10000 (1-1000000)] [every=1000] [parallel=300 (1-400)] "
        "[bursts=5 (0-100)]");
  }
  const std::string key = "bench-key-" + std::to_string(::getpid());
  auto stack = startStack(key);
  Sink sink;
  auto t = startDrelTiny(*stack, DREL_TINY_PATH, key, sink.port());

  std::printf("%-22s %10s %10s %8s %8s %10s %10s\n", "", "RSS MiB", "peak MiB", "threads", "CPU s",
              "median ms", "p99 ms");
  sample(*t, "tunnel up", {});
  for (int done = 0; done < total;) {
    const int n = std::min(every, total - done);
    const auto batch = requestRuns(t->publicPort(), n);
    done += n;
    sample(*t, std::to_string(done) + " connections", batch);
  }
  for (const auto wait : {100ms, 1000ms, 5000ms}) {
    std::this_thread::sleep_for(wait);
    sample(*t, "then idle " + std::to_string(wait.count()) + " ms", {});
  }
  for (int b = 1; b <= bursts; ++b) {
    const auto fds = openRequests(t->publicPort(), parallel);
    sample(*t, "burst " + std::to_string(b) + ": " + std::to_string(parallel) + " open", {});
    for (const int fd : fds) ::close(fd);
    std::this_thread::sleep_for(1000ms);
    sample(*t, "  closed 1 s ago", {});
  }
  if (const std::string e = t->stop(); !e.empty()) die("drel-tiny: " + e);
  return 0;
}
