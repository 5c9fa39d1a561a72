// The whole tunnel against OpenSSH's ssh -R, on one local stack (control
// plane, sshd as the edge node, a sink as the local service):
//   - one public connection carrying MiB mebibytes to the sink, and one
//     carrying as much from it (MiB/s);
//   - `connections` sequential request-answer connections (connect, 64-byte
//     request, 64-byte answer, close): total time and per connection;
//   - for the programs, each one's resident memory once the tunnel is up,
//     its peak (VmHWM) just before it is stopped, and the CPU time (user +
//     system) it spent on the traffic.
// Columns: the drel-tiny program, ssh -R with the cipher our component
// negotiates, and our SSH component alone in this process (no library, no
// program around it). Each run starts a fresh process per workload; the
// table shows the median and the range over the runs.
//
//   fwd_bench [runs=5] [MiB=1024] [connections=1000]
//
// Needs root: the stack's sshd logs in the user "drel", which it creates.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>

#include "bench/load.h"
#include "bench/procstat.h"
#include "bench/stats.h"
#include "bench/tunnels.h"

namespace {

using namespace drel::bench;

const char* const kDrel = "drel-tiny";
const char* const kSsh = "ssh -R";
const char* const kComponent = "SSH component";

using Starter = std::function<std::unique_ptr<Tunnel>()>;

double kib2mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

void stopOrDie(Tunnel& t, const char* kind) {
  if (const std::string e = t.stop(); !e.empty()) die(std::string(kind) + ": " + e);
}

// `upload` sends to the sink, otherwise the sink sends.
void bulk(Table& tab, const char* kind, const Starter& start, std::uint64_t mib, bool upload) {
  auto t = start();
  const bool proc = t->pid() != 0;
  ProcStat up;
  if (proc) up = statOf(*t);
  const double s =
      upload ? bulkUpload(t->publicPort(), mib << 20) : bulkDownload(t->publicPort(), mib << 20);
  const std::string section = std::to_string(mib) + " MiB " + (upload ? "to" : "from") +
                              " the local service, one connection";
  tab.add(section, "MiB/s", kind, static_cast<double>(mib) / s);
  if (proc) {
    const ProcStat end = statOf(*t);
    tab.add(section, "RSS when up: MiB", kind, kib2mib(up.rssKiB));
    tab.add(section, "peak RSS (VmHWM): MiB", kind, kib2mib(end.peakKiB));
    tab.add(section, "CPU s", kind, end.cpu - up.cpu);
  }
  stopOrDie(*t, kind);
}

void requests(Table& tab, const char* kind, const Starter& start, int count) {
  auto t = start();
  const bool proc = t->pid() != 0;
  ProcStat up;
  if (proc) up = statOf(*t);
  const auto each = requestRuns(t->publicPort(), count);
  const double total = std::accumulate(each.begin(), each.end(), 0.0);
  const std::string section = std::to_string(count) + " request-answer connections, one by one";
  tab.add(section, "total s", kind, total);
  tab.add(section, "per connection: mean ms", kind, total * 1e3 / count);
  tab.add(section, "median ms", kind, quantile(each, 0.5) * 1e3);
  tab.add(section, "99th percentile ms", kind, quantile(each, 0.99) * 1e3);
  if (proc) {
    const ProcStat end = statOf(*t);
    tab.add(section, "RSS when up: MiB", kind, kib2mib(up.rssKiB));
    tab.add(section, "peak RSS (VmHWM): MiB", kind, kib2mib(end.peakKiB));
    tab.add(section, "CPU s", kind, end.cpu - up.cpu);
    tab.add(section, "threads at the end", kind, static_cast<double>(end.threads));
  }
  stopOrDie(*t, kind);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (runs < 1 || runs > 100 || mib < 1 || count < 1 || count > 100000) {
    die("usage: fwd_bench [runs=5 (1-100)] [MiB=1024] [connections=1000 (1-100000)]");
  }

  const std::string key = "bench-key-" + std::to_string(::getpid());
  auto stack = startStack(key);
  Sink sink;
  std::string cipher;
  startComponent(*stack, sink.port(), &cipher)->stop();

  const std::vector<std::pair<const char*, Starter>> kinds = {
      {kDrel, [&] { return startDrelTiny(*stack, DREL_TINY_PATH, key, sink.port()); }},
      {kSsh, [&] { return startSshR(*stack, cipher, sink.port()); }},
      {kComponent, [&] { return startComponent(*stack, sink.port(), &cipher); }},
  };
  Table tab({kDrel, kSsh, kComponent});
  for (const char* row :
       {"CPU s", "total s", "per connection: mean ms", "median ms", "99th percentile ms"}) {
    tab.setPrecision(row, 3);
  }
  tab.setPrecision("threads at the end", 0);
  for (int r = 0; r < runs; ++r) {
    // Each run starts with another kind, so none always runs first.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto& [kind, start] = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      std::fprintf(stderr, "run %d/%d: %s\n", r + 1, runs, kind);
      bulk(tab, kind, start, mib, true);
      bulk(tab, kind, start, mib, false);
      requests(tab, kind, start, count);
    }
  }
  std::printf("%d runs; %llu MiB through one connection; cipher %s; same sshd on loopback\n", runs,
              static_cast<unsigned long long>(mib), cipher.c_str());
  std::printf("figures: median (min-max) over the runs\n");
  tab.print();
  return 0;
}
