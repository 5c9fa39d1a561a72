// drel-tiny side by side with OpenSSH's "ssh -R" on one loopback stack: the
// same sshd as the edge node, real local services (nginx, iperf3 -s), and
// the same public clients for both. Several rounds; within a round the
// tunnels take turns, in an order that changes from workload to workload.
// Rows:
//   1. iperf3 through one connection, each direction, for each cipher, and
//      the tunnel process's CPU time per GiB moved;
//   2. iperf3 with 8 connections at once, each direction, and its CPU;
//   3. sequential short connections: HTTP GETs to nginx, and 64-byte
//      request-answer exchanges with our own service; median and 99th
//      percentile from connect to the end of the answer;
//   4. new connections per second: wrk, 64 connections, "Connection: close";
//      and the tunnel process's CPU time per connection;
//   5. resident memory of the tunnel process, idle (now and peak) and with many
//      forwarded keep-alive connections open and idle; its idle threads;
//   6. time from start to "connected" and to the public port accepting;
//   7. 10,000 connections open at once through one tunnel, each echoing a
//      few bytes: served, the time to open them, the tunnel process's
//      threads and peak resident memory with all open;
//   8-10. a shaped uplink, a long link, and a local service that stops
//      reading (link_rows.h).
// Prints one table of medians with the ratio drel-tiny / OpenSSH and writes
// every round's figure as JSON (--out).
//
// Needs root: the stack's sshd logs in the user "drel", which it creates.
// Ends with an error when a tunnel does not come up, a tool fails, or a
// process it started is still running at the end.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>

#include "bench/compare_options.h"
#include "bench/compare_results.h"
#include "bench/http_load.h"
#include "bench/interrupt.h"
#include "bench/link_rows.h"
#include "bench/load.h"
#include "bench/many_conns.h"
#include "bench/procstat.h"
#include "bench/services.h"
#include "bench/stats.h"
#include "bench/tools.h"
#include "bench/tunnels.h"
#include "pkg/build/version.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using namespace drel::bench;
using namespace std::chrono_literals;

const std::string kChacha = "chacha20-poly1305@openssh.com";
const std::string kAesGcm = "aes128-gcm@openssh.com";
// What drel-tiny negotiates with sshd 9.2 by default; ssh gets it too.
const std::string& kDefaultCipher = kAesGcm;

// The open-file soft limit up to the hard limit, for this process and the
// children it starts (sshd, the tunnels, nginx), as servers do.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Row 7's helper processes each hold one descriptor per connection, and
// drel-tiny and sshd one or two: all need that much room under the limit.
void checkFileLimit(int many) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < static_cast<rlim_t>(many) + 256) {
    die("--many " + std::to_string(many) + " needs an open-file limit above " +
        std::to_string(many + 256) + "; the hard limit is " + std::to_string(r.rlim_max));
  }
}

// Now in UTC: "2026-01-02T03:04:05Z", or "2026-01-02T030405Z" for a file
// name.
std::string utcNow(bool forFileName) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  if (forFileName) {
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%SZ", &tm);
  } else {
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return buf;
}

// The tunnels, in the order of round `r` for workload `w`: each round
// and each workload starts with another one.
std::vector<std::string> order(std::vector<std::string> kinds, int r, int w) {
  const auto n = kinds.size();
  std::rotate(kinds.begin(), kinds.begin() + static_cast<long>((r + w) % static_cast<int>(n)),
              kinds.end());
  return kinds;
}

std::string shortCipher(const std::string& c) {
  return c.substr(0, c.find('@'));
}

class Bench {
 public:
  Bench(const CompareOptions& o, std::string self)
      : o_(o),
        self_(std::move(self)),
        apiKey_("bench-key-" + std::to_string(::getpid())),
        links_(o_, DREL_TINY_PATH, apiKey_, results_) {
    if (o_.any({1, 2})) {
      iperf_ = LocalService::iperf3();
      for (const auto& c : {kChacha, kAesGcm}) stacks_[c] = startStack(apiKey_, c);
    }
    if (o_.any({3})) sink_ = std::make_unique<Sink>();
    if (o_.any({3, 4, 5, 6})) {
      web_ = LocalService::nginx("hello from the local service through the tunnel\n");
    }
    if (o_.any({3, 4, 5, 6, 7})) plain_ = startStack(apiKey_);
  }

  void round(int r) {
    int w = 0;
    for (const auto& cipher : {kChacha, kAesGcm}) {
      if (!o_.any({1}) && !(o_.any({2}) && parallel(cipher))) continue;
      for (const auto& kind : order({kDrelTiny, kSshN}, r, w++)) bulk(r, kind, cipher);
    }
    if (o_.any({3})) {
      for (const auto& kind : order({kDrelTiny, kSshN, kSshTT}, r, w++)) requestAnswer(r, kind);
    }
    if (o_.any({3, 4})) {
      for (const auto& kind : order({kDrelTiny, kSshN, kSshTT}, r, w++)) requests(r, kind);
    }
    if (o_.any({5, 6})) {
      for (const auto& kind : order({kDrelTiny, kSshN}, r, w++)) memoryAndStart(kind);
    }
    if (o_.any({7})) {
      for (const auto& kind : order({kDrelTiny, kSshN}, r, w++)) many(r, kind);
    }
    if (o_.any({kShapedRow})) links_.shaped(r, order({kDrelTiny, kSshN}, r, w++));
    if (o_.any({kLongRow})) links_.longLink(r, order({kDrelTiny, kSshN}, r, w++));
    if (o_.any({kBudgetRow})) links_.budget(r, order({kDrelTiny, kSshN}, r, w++));
  }

  const Results& results() const { return results_; }
  // iperf3 runs retried, by tunnel.
  const std::map<std::string, int>& iperfRetries() const { return iperfRetries_; }
  // Row 7: connections the service still held after the clients closed, by
  // tunnel.
  const std::map<std::string, int>& manyLeftOpen() const { return manyLeftOpen_; }
  // Rows 8-10's notes.
  const std::vector<std::string>& linkNotes() const { return links_.notes(); }

 private:
  std::unique_ptr<Tunnel> start(const std::string& kind, drel::test::TunnelStack& stack,
                                const std::string& cipher, int port, bool timed) {
    checkInterrupt();
    checkServices();
    std::fprintf(stderr, "  %s\n", kind.c_str());
    if (kind == kDrelTiny) return startDrelTiny(stack, DREL_TINY_PATH, apiKey_, port, timed);
    return startSshR(stack, cipher, port, kind == kSshTT, timed);
  }

  void stop(Tunnel& t, const std::string& kind) {
    if (const std::string e = t.stop(); !e.empty()) die(kind + ": " + e);
    checkServices();
  }

  void checkServices() {
    for (auto* s : {iperf_.get(), web_.get()}) {
      if (s == nullptr) continue;
      if (const std::string e = s->failure(); !e.empty()) die(e);
    }
  }

  // Whether row 2 runs with this cipher.
  bool parallel(const std::string& cipher) const {
    return o_.parallelBothCiphers || cipher == kDefaultCipher;
  }

  // Rows 1 and 2: the node offers `cipher` alone.
  void bulk(int r, const std::string& kind, const std::string& cipher) {
    std::fprintf(stderr, "round %d: iperf3, %s:", r + 1, shortCipher(cipher).c_str());
    auto t = start(kind, *stacks_.at(cipher), cipher, iperf_->port(), false);
    for (const int streams : {1, 8}) {
      if (!o_.any({streams == 1 ? 1 : 2}) || (streams > 1 && !parallel(cipher))) continue;
      for (const bool reverse : {false, true}) {
        checkInterrupt();
        IperfOptions io;
        io.seconds = o_.iperfSeconds;
        io.omit = o_.iperfOmit;
        io.reverse = reverse;
        io.streams = streams;
        const IperfRun run = iperf(kind, *t, io);
        const std::string way = reverse ? "from" : "to";
        const std::string conns = streams == 1 ? "1 conn " : "8 conns ";
        const std::string number = streams == 1 ? "1. " : "2. ";
        Row row;
        row.id = "bulk" + std::to_string(streams) + "." + cipher + "." + way;
        row.label = number + conns + way + " service, " + shortCipher(cipher);
        row.unit = "MiB/s";
        row.targets = {{kSshN, false, 1.0}};
        results_.add(row, kind, run.mibps);
        row.id += ".cpu";
        row.label = number + "CPU, " + conns + way + ", " + shortCipher(cipher);
        row.unit = "s/GiB";
        row.higherIsBetter = false;
        row.digits = 3;
        row.targets = {{kSshN, true, 0.8}};
        results_.add(row, kind, run.cpuSeconds / (run.bytes / (1 << 30)));
        row.id += ".kernel";
        row.label = number + "kernel CPU, " + conns + way + ", " + shortCipher(cipher);
        row.targets = {};
        results_.add(row, kind, run.kernelSeconds / (run.bytes / (1 << 30)));
      }
    }
    stop(*t, kind);
  }

  struct IperfRun {
    double mibps = 0;
    double bytes = 0;          // moved through the tunnel
    double cpuSeconds = 0;     // the tunnel process's, during the run
    double kernelSeconds = 0;  // the part of it spent in the kernel
  };

  // iperf3's server sometimes still holds the last test's control
  // connection when the next test starts, and refuses it (through a tunnel
  // this can show as a reset): such a test is retried twice, 2 s apart, and
  // counted in the notes.
  IperfRun iperf(const std::string& kind, const Tunnel& t, const IperfOptions& io) {
    std::string error;
    const std::string what =
        "iperf3 -P " + std::to_string(io.streams) + (io.reverse ? " -R" : "") + " through " + kind;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(2s);
      checkInterrupt();
      const ProcStat before = statOf(t);
      const IperfFigures f = iperfRun(t.publicPort(), io, &error);
      if (f.mibps >= 0 && f.bytes > 0) {
        const ProcStat after = statOf(t);
        return {f.mibps, f.bytes, after.cpu - before.cpu, after.sys - before.sys};
      }
      if (f.mibps >= 0) die(what + ": no bytes moved");
      std::fprintf(stderr, "    %s: %s\n", what.c_str(), error.c_str());
      ++iperfRetries_[kind];
    }
    die(what + " failed 3 times: " + error + "\niperf3 -s:\n" + iperf_->logTail(2000) + "\n" +
        kind + ":\n" + t.output());
  }

  void addLatencies(const std::string& id, const std::string& what, const std::string& kind,
                    const std::vector<double>& each, std::vector<Target> targets) {
    Row row;
    row.unit = "ms";
    row.higherIsBetter = false;
    row.digits = 3;
    row.id = id + ".median";
    row.label = "3. " + std::to_string(o_.requests) + " " + what + ", median";
    row.targets = std::move(targets);
    results_.add(row, kind, quantile(each, 0.5) * 1e3);
    row.id = id + ".p99";
    row.label = "3. " + std::to_string(o_.requests) + " " + what + ", 99th pct";
    row.targets = {};
    results_.add(row, kind, quantile(each, 0.99) * 1e3);
  }

  // Row 3 with the benchmark's own service: each connection sends a
  // 64-byte request, reads the 64-byte answer and closes first, while the
  // service waits for that close. Small writes in both directions, where
  // Nagle's algorithm and delayed acknowledgements meet.
  void requestAnswer(int r, const std::string& kind) {
    if (kind == kSshN && r >= o_.sshNRequestRounds) return;
    std::fprintf(stderr, "round %d: request-answer:", r + 1);
    auto t = start(kind, *plain_, kDefaultCipher, sink_->port(), false);
    std::vector<double> each;
    for (int i = 0; i < o_.requests; ++i) {
      checkInterrupt();
      each.push_back(requestRuns(t->publicPort(), 1).at(0));
    }
    addLatencies("request_answer", "64 B request-answer", kind, each,
                 {{kSshTT, true, 1.0}, {kSshN, true, 0.05}});
    stop(*t, kind);
  }

  // Rows 3 (HTTP) and 4, against nginx.
  void requests(int r, const std::string& kind) {
    std::fprintf(stderr, "round %d: HTTP requests and wrk:", r + 1);
    auto t = start(kind, *plain_, kDefaultCipher, web_->port(), false);
    if (o_.any({3})) {
      const auto each = closingRequests(t->publicPort(), o_.requests);
      addLatencies("http", "HTTP GETs", kind, each, {{kSshTT, true, 1.0}});
    }
    if (!o_.any({4})) return stop(*t, kind);
    checkInterrupt();
    const ProcStat before = statOf(*t);
    const WrkFigures f = wrkClosing(t->publicPort(), o_.wrkConnections, o_.wrkSeconds);
    const ProcStat after = statOf(*t);
    const double cpu = after.cpu - before.cpu;
    Row row;
    row.id = "connections_per_second";
    row.label = "4. new conns/s, " + std::to_string(o_.wrkConnections) + " clients (wrk)";
    row.unit = "conn/s";
    row.digits = 0;
    row.targets = {{kSshTT, false, 1.2}};
    results_.add(row, kind, f.perSecond);
    if (f.requests > 0) {
      row.id = "connections_per_second.cpu";
      row.label = "4. CPU per new conn (wrk)";
      row.unit = "µs/conn";
      row.digits = 1;
      row.higherIsBetter = false;
      row.targets = {{kSshTT, true, 0.5}};
      results_.add(row, kind, cpu * 1e6 / static_cast<double>(f.requests));
      row.id += ".kernel";
      row.label = "4. kernel CPU per new conn (wrk)";
      row.targets = {};
      results_.add(row, kind, (after.sys - before.sys) * 1e6 / static_cast<double>(f.requests));
    }
    row.id = "connections_per_second.errors";
    row.label = "4. wrk errors (socket, non-2xx)";
    row.unit = "count";
    row.digits = 0;
    row.higherIsBetter = false;
    row.targets = {};
    results_.add(row, kind, static_cast<double>(f.errors));
    stop(*t, kind);
  }

  // Row 5: resident memory now and at its peak after an idle while, then
  // the peak with o_.open connections open and idle.
  void memory(const Tunnel& t, const std::string& kind) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.idleMs));
    const ProcStat idleStat = statOf(t);
    const long idle = idleStat.peakKiB;
    auto fds = openKeepAlive(t.publicPort(), o_.open);
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.idleMs / 2));
    const ProcStat openStat = statOf(t);
    const long open = openStat.peakKiB;
    closeAll(fds);

    Row row;
    row.unit = "KiB";
    row.higherIsBetter = false;
    row.digits = 0;
    // Resident now, after the idle while: what an idle tunnel holds. The
    // peak includes the start, with its control-plane call.
    row.id = "rss.idle_now";
    row.label = "5. RSS, idle";
    row.targets = {{kSshN, true, 1.0}};
    results_.add(row, kind, static_cast<double>(idleStat.rssKiB));
    row.id = "rss.idle";
    row.label = "5. peak RSS, idle";
    row.targets = {};
    results_.add(row, kind, static_cast<double>(idle));
    row.id = "threads.idle";
    row.label = "5. threads, idle";
    row.unit = "count";
    row.targets = {{"", true, 3}};
    results_.add(row, kind, static_cast<double>(idleStat.threads));
    row.unit = "KiB";
    row.id = "rss.open";
    row.label = "5. peak RSS, " + std::to_string(o_.open) + " conns open";
    row.targets = {};
    results_.add(row, kind, static_cast<double>(open));
    row.id = "rss.per_connection";
    row.label = "5. RSS per open conn";
    row.digits = 1;
    row.targets = {{"", true, 100}};
    results_.add(row, kind, static_cast<double>(openStat.rssKiB - idleStat.rssKiB) / o_.open);
  }

  // Rows 5 and 6: a fresh process, timed from its start.
  void memoryAndStart(const std::string& kind) {
    std::fprintf(stderr, "memory and start:");
    auto t = start(kind, *plain_, kDefaultCipher, web_->port(), true);
    if (o_.any({5})) memory(*t, kind);
    if (!o_.any({6})) return stop(*t, kind);
    Row row;
    row.higherIsBetter = false;
    row.digits = 1;
    row.unit = "ms";
    row.targets = {};
    row.id = "start.connected";
    row.label = "6. start to \"connected\" event";
    if (t->connectedSeconds() >= 0) results_.add(row, kind, t->connectedSeconds() * 1e3);
    // Placed in the table now, so that the rows keep their order whichever
    // tunnel runs first.
    results_.row(row);
    row.id = "start.accepting";
    row.label = "6. start to public port accepting";
    results_.add(row, kind, t->readySeconds() * 1e3);
    stop(*t, kind);
  }

  // Row 7: o_.many connections open at once through one tunnel, to an echo
  // service of their own.
  void many(int r, const std::string& kind) {
    std::fprintf(stderr, "round %d: %d connections open at once:", r + 1, o_.many);
    auto conns = ManyConnections::start(self_);
    auto t = start(kind, *plain_, kDefaultCipher, conns->servicePort(), false);
    ProcStat open;
    const ManyFigures f = conns->run(t->publicPort(), o_.many, [&] { open = statOf(*t); });
    checkInterrupt();
    if (f.leftOpen > 0) {
      manyLeftOpen_[kind] += f.leftOpen;
      std::fprintf(stderr,
                   "    %d connections to the service still open 30 s after the clients "
                   "closed theirs\n",
                   f.leftOpen);
    }
    const std::string n = std::to_string(o_.many);
    Row row;
    row.id = "many.served";
    row.label = "7. " + n + " conns open at once: served";
    row.unit = "count";
    row.digits = 0;
    row.targets = {{"", false, static_cast<double>(o_.many)}};
    results_.add(row, kind, f.served);
    row.higherIsBetter = false;
    row.unit = "ms";
    row.digits = 1;
    row.targets = {{kSshN, true, 1.0}};
    row.id = "many.open";
    row.label = "7. time to open " + n + " conns";
    if (f.openSeconds >= 0) results_.add(row, kind, f.openSeconds * 1e3);
    results_.row(row);
    row.targets = {};
    row.id = "many.echo";
    row.label = "7. time for " + n + " conns to echo once";
    if (f.echoSeconds >= 0) results_.add(row, kind, f.echoSeconds * 1e3);
    results_.row(row);
    row.id = "many.threads";
    row.label = "7. threads, " + n + " conns open";
    row.unit = "count";
    row.digits = 0;
    row.targets = {Target::ofRow("threads.idle", "idle", true, 1.0)};
    results_.add(row, kind, static_cast<double>(open.threads));
    row.id = "many.rss";
    row.label = "7. peak RSS, " + n + " conns open";
    row.unit = "KiB";
    row.targets = {{kSshN, true, 0.5}};
    results_.add(row, kind, static_cast<double>(open.peakKiB));
    stop(*t, kind);
  }

  CompareOptions o_;
  std::string self_;  // this program, for the helper processes of row 7
  std::string apiKey_;
  Results results_;
  LinkRows links_;
  std::unique_ptr<LocalService> iperf_;
  std::unique_ptr<LocalService> web_;
  std::unique_ptr<Sink> sink_;
  std::map<std::string, std::unique_ptr<drel::test::TunnelStack>> stacks_;
  std::unique_ptr<drel::test::TunnelStack> plain_;
  std::map<std::string, int> iperfRetries_;
  std::map<std::string, int> manyLeftOpen_;
};

// Everything this process started has ended: as a subreaper it inherits
// orphaned grandchildren too. Reaps them; kills and names what is left
// after 5 s.
bool nothingLeftRunning() {
  std::vector<pid_t> left;
  for (int i = 0; i < 250; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left.clear();
    for (const pid_t p : drel::test::descendantsOf(::getpid())) {
      if (drel::test::isRunning(p)) left.push_back(p);
    }
    if (left.empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  for (const pid_t p : left) {
    std::string cmd = drel::test::readFile("/proc/" + std::to_string(p) + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    std::fprintf(stderr, "compare_bench: still running at the end: %d %s\n", p, cmd.c_str());
    ::kill(p, SIGKILL);
  }
  return false;
}

void writeJson(const std::string& dir, const std::string& stamp, const std::string& text) {
  const std::string path = dir + "/" + stamp + ".json";
  if (drel::Error e = drel::test::writeFile(path, text, 0644)) die(e.text());
  std::printf("figures: %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The helper processes of row 7 are this program too.
  if (const int status = runManySubcommand(argc, argv); status >= 0) return status;
  watchInterrupts();
  const CompareOptions o = parseCompareOptions(argc, argv);
  if (::geteuid() != 0) die("needs root: the local sshd logs in a user that it creates");
  if (!o.out.empty()) {
    // Made before the run, so that a bad path fails at once, not after it.
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    if (ec) die("--out " + o.out + ": " + ec.message());
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  raiseFileLimit();
  if (o.any({7})) checkFileLimit(o.many);
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("/proc/self/exe: " + ec.message());

  RunInfo info;
  info.date = utcNow(false);
  const std::string stamp = utcNow(true);
  info.cores = static_cast<int>(std::thread::hardware_concurrency());
  info.drelTinyVersion = drel::build::Version;
  info.opensshVersion = opensshVersion();
  info.rounds = o.rounds;
  info.settings = {{"iperf_seconds", o.iperfSeconds},
                   {"iperf_omit_seconds", o.iperfOmit},
                   {"requests", o.requests},
                   {"ssh_n_request_rounds", o.sshNRequestRounds},
                   {"wrk_seconds", o.wrkSeconds},
                   {"wrk_connections", o.wrkConnections},
                   {"open_connections", o.open},
                   {"idle_ms", o.idleMs},
                   {"many_connections", o.many},
                   {"many_on_their_way", kManyOnTheirWay},
                   {"shaped_seconds", o.shapedSeconds},
                   {"shaped_warmup_seconds", o.shapedWarmup},
                   {"answer_limit_seconds", o.answerLimit},
                   {"long_mib", o.longMiB},
                   {"long_answers", o.longAnswers},
                   {"budget_connections", o.budgetConnections},
                   {"budget_mib", o.budgetMiB}};
  info.notes = {
      "rows 1-2: the node offers the row's cipher alone; ssh -c the same",
      "rows 3-7: sshd's default negotiation (" + kDefaultCipher + "); ssh -c the same",
      std::string("row 2: ") + (o.parallelBothCiphers ? "both ciphers" : kAesGcm + " only"),
      "row 5 per conn: (RSS with the conns open - RSS idle) / conns",
      "row 7: " + std::to_string(o.many) + " conns to an echo service, opened one after another, " +
          "at most " + std::to_string(kManyOnTheirWay) + " not yet at the service",
      "row 7 time to open: first connect until the service has accepted the last through the "
      "tunnel",
      "row 7 echo: each sends " + std::to_string(kEchoBytes) +
          " bytes, then all read them back; served: whole echoes",
      "row 7 threads, peak RSS: with all open, after the echoes; threads target: drel-tiny's "
      "idle count (row 5)"};
  if (static_cast<int>(o.rows.size()) < kRowCount) {
    std::string some;
    for (const int r : o.rows) some += (some.empty() ? "" : ",") + std::to_string(r);
    info.notes.push_back("rows run: " + some);
  }
  if (o.sshNRequestRounds < o.rounds) {
    info.notes.push_back("row 3, request-answer: ssh -N -R in " +
                         std::to_string(o.sshNRequestRounds) +
                         " round(s) only, ~43 ms a connection");
  }

  // A failure unwinds to here, so that everything started is stopped and
  // every temporary directory removed.
  dieByThrowing();
  int status = 0;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    Bench bench(o, self);
    try {
      for (int r = 0; r < o.rounds; ++r) bench.round(r);
    } catch (const Interrupted&) {
      status = 130;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    info.settings.emplace_back("seconds_taken", took);
    for (const auto& [kind, n] : bench.iperfRetries()) {
      info.notes.push_back("iperf3 runs retried through " + kind + ": " + std::to_string(n));
    }
    for (const auto& n : bench.linkNotes()) info.notes.push_back(n);
    for (const auto& [kind, n] : bench.manyLeftOpen()) {
      info.notes.push_back(
          "row 7: conns to the service still open 30 s after the clients closed, " + kind + ": " +
          std::to_string(n));
    }
    if (status == 0) {
      bench.results().print(info);
      if (!o.out.empty()) writeJson(o.out, stamp, bench.results().json(info));
    }
  } catch (const Died&) {
    status = 1;
  }
  if (!nothingLeftRunning()) return 1;
  if (status == 130) std::fprintf(stderr, "compare_bench: interrupted; nothing left running\n");
  return status;
}
