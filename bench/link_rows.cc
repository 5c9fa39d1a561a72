/*
 * Measures each tunnel kind over a slow link, over a long link and against a service that stops
 * reading, and puts the figures in a shared Results table. The kinds go one at a time: start()
 * brings a tunnel up against a running stack, a load driver works through its public port, the
 * figures go in through rowOf(), and stop() ends the tunnel before the next begins. shaped() needs
 * a new stack for each rate inside a private network, while longLink() and budget() share one kept
 * by the object. An interrupt leaves as an Interrupted exception, so cleanup rests on destructors.
 */
#include "bench/link_rows.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/budget_load.h"
#include "bench/delay_relay.h"
#include "bench/interrupt.h"
#include "bench/private_link.h"
#include "bench/shaped_load.h"
#include "bench/stats.h"

namespace drel::bench {

namespace {

// Packets the shaped link queues: a short queue, as a home router's.
constexpr int kShapedQueue = 100;

// The search resumes one character past each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How often the tunnel had to connect again: drel-tiny says so in its
// events; ssh cannot, so a forward that the node no longer holds, or an
// ssh that ended, counts once (a user would have had to restart it).
int reconnects(const std::string& kind, Tunnel& t, const test::TunnelStack& stack) {
  // This matches the exact text, with no space after the colon, so the events have to keep that
  // spelling to be counted.
  if (kind == kDrelTiny) return countOf(t.output(), R"("event":"reconnecting")");
  // The whole "or" is the condition of ?:, so an ssh that ended and lost its forward still counts
  // once.
  return !t.running() || stack.forwardPort() == 0 ? 1 : 0;
}

// How a row's figures read: the unit, digits after the point, and which
// way is better.
struct Shape {
  const char* unit;
  int digits;
  bool higherIsBetter;
};
constexpr Shape kFewer{"count", 0, false};
constexpr Shape kMore{"count", 0, true};
constexpr Shape kMs{"ms", 1, false};
constexpr Shape kSeconds{"s", 1, false};
constexpr Shape kMbits{"Mbit/s", 1, true};
constexpr Shape kMiBs{"MiB/s", 1, true};
constexpr Shape kMiB{"MiB", 1, true};
constexpr Shape kKiB{"KiB", 0, false};
// Jain's index lies between 1/n and 1, so it needs the extra digits: 0.951 and 0.949 fall on
// either side of the 0.95 target.
constexpr Shape kIndex{"index", 3, true};

Row rowOf(std::string id, std::string label, const Shape& shape, std::vector<Target> targets = {}) {
  Row r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.unit = shape.unit;
  r.digits = shape.digits;
  r.higherIsBetter = shape.higherIsBetter;
  r.targets = std::move(targets);
  return r;
}

// stop() hands back an empty string when all went well; any other text ends the run through die().
void stop(Tunnel& t, const std::string& kind) {
  if (const std::string e = t.stop(); !e.empty()) die(kind + ": " + e);
}

}  // namespace

LinkRows::LinkRows(const CompareOptions& o, std::string program, std::string apiKey,
                   Results& results)
    : o_(o),
      program_(std::move(program)),
      apiKey_(std::move(apiKey)),
      results_(results),
      relayPort_(std::make_shared<std::atomic<int>>(0)) {
  // The number of downloads quoted here, like quietMs in row 10's note, is the options' default.
  // shapedAt() and budget() leave those two fields alone; setting them there would make the notes
  // wrong.
  if (o_.any({kShapedRow})) {
    notes_.push_back(
        "row 8: in a network namespace of its own, loopback MTU 1500, HTB on the "
        "traffic to the node's port, pfifo of " +
        std::to_string(kShapedQueue) + " packets; " + std::to_string(ShapedOptions{}.downloads) +
        " endless downloads, and meanwhile 64 B requests one at a time on "
        "fresh connections, each waiting at most the limit; an unanswered one counts "
        "as the limit in the latencies; rates over the window after the warm-up");
    notes_.push_back(
        "row 8 reconnects: drel-tiny's \"reconnecting\" events; for ssh, 1 when the "
        "forward was lost or ssh ended");
  }
  if (o_.any({kLongRow})) {
    notes_.push_back(
        "row 9: a relay of the bench's own between the tunnel and sshd, holding each "
        "chunk half the round trip each way; first answer: median of the fresh "
        "connections");
  }
  // The 64 and 16 MiB are written out in the text, so they have to change together with kBudgetKiB
  // and kBudgetOverheadKiB.
  if (o_.any({kBudgetRow})) {
    notes_.push_back(
        "row 10: the service accepts and reads nothing until the senders made no "
        "progress for " +
        std::to_string(BudgetOptions{}.quietMs) +
        " ms; peak RSS (VmHWM) then; target: a 64 MiB budget + 16 MiB; "
        "intact: streams whose every byte arrived in order");
  }
}

LinkRows::~LinkRows() = default;

std::unique_ptr<Tunnel> LinkRows::start(const std::string& kind, test::TunnelStack& stack,
                                        int servicePort, int relayPort) {
  // Checked before the tunnel exists, so a stop asked for during the previous kind starts nothing
  // more.
  checkInterrupt();
  std::fprintf(stderr, "  %s\n", kind.c_str());
  // drel-tiny is not handed the relay's port: it learns its node from the control plane, which
  // names the relay while relayPort_ is not 0. ssh has to be told here.
  if (kind == kDrelTiny) return startDrelTiny(stack, program_, apiKey_, servicePort);
  // What drel-tiny negotiates with the node's default list.
  return startSshR(stack, "aes128-gcm@openssh.com", servicePort, false, false, relayPort);
}

void LinkRows::shaped(int round, const std::vector<std::string>& kinds) {
  for (const int mbit : kShapedMbits) {
    std::fprintf(stderr, "round %d: uplink shaped to %d Mbit/s:", round + 1, mbit);
    // Each rate gets its own network, so the 10 Mbit/s limit does not linger when the 50 Mbit/s
    // pass sets its own.
    runInPrivateNetwork([&] { shapedAt(round, mbit, kinds); });
  }
}

// On the row's own thread, in its own network.
void LinkRows::shapedAt(int round, int mbit, const std::vector<std::string>& kinds) {
  auto stack = startStack(apiKey_);
  // Needs the node's port, hence after the stack, and comes before any tunnel so that each one
  // meets the limited link from its first packet.
  shapeTowardsPort(stack->node().port(), mbit, kShapedQueue);
  Sink sink;
  ShapedOptions so;
  so.warmupSeconds = o_.shapedWarmup;
  so.seconds = o_.shapedSeconds;
  so.answerLimit = o_.answerLimit;
  const std::string id = "shaped" + std::to_string(mbit);
  const std::string at = "8. " + std::to_string(mbit) + " Mbit/s: ";
  for (const auto& kind : kinds) {
    auto t = start(kind, *stack, sink.port());
    const ShapedFigures f = shapedRun(t->publicPort(), so);
    // Thrown before any figure of this kind is added, so a run cut short leaves no partial figures
    // for it in the table.
    if (f.interrupted) throw Interrupted{};
    // Downloads that ended early do not void the run. Their rates still enter the sum and the
    // fairness below, and the note tells the reader so.
    if (f.downloadsEnded > 0) {
      notes_.push_back("row 8, round " + std::to_string(round + 1) + ", " + std::to_string(mbit) +
                       " Mbit/s, " + kind + ": " + std::to_string(f.downloadsEnded) + " of " +
                       std::to_string(f.downloadMbps.size()) + " downloads ended early (" +
                       std::to_string(kIoLimitSeconds) + " s without a byte, or broken)");
    }
    const double made = static_cast<double>(f.latencies.size());
    results_.add(rowOf(id + ".requests", at + "small requests made", kMore), kind, made);
    results_.add(
        rowOf(id + ".unanswered", at + "unanswered in " + std::to_string(o_.answerLimit) + " s",
              kFewer, {{"", true, 0}}),
        kind, f.unanswered);
    // Latencies are in seconds and the row is in ms: 0.042 becomes 42.0.
    results_.add(rowOf(id + ".median", at + "request median", kMs), kind,
                 quantile(f.latencies, 0.5) * 1e3);
    results_.add(rowOf(id + ".p95", at + "request 95th pct", kMs, {{kSshN, true, 0.25}}), kind,
                 quantile(f.latencies, 0.95) * 1e3);
    // The 1.0 quantile is the largest value. Unanswered requests are entered at the limit, so with
    // a limit of 10 s a single one makes this row at least 10000.0.
    results_.add(rowOf(id + ".worst", at + "request worst", kMs), kind,
                 quantile(f.latencies, 1.0) * 1e3);
    // The row shows what the downloads got together: five at 1.8 Mbit/s each give 9.0.
    double sum = 0;
    for (const double r : f.downloadMbps) sum += r;
    results_.add(rowOf(id + ".bulk", at + std::to_string(f.downloadMbps.size()) + " downloads",
                       kMbits, {{kSshN, false, 0.95}}),
                 kind, sum);
    // Equal rates give 1. Two downloads at 6 and 2 Mbit/s give (6 + 2)^2 / (2 * (36 + 4)) = 0.8,
    // which misses the target.
    results_.add(rowOf(id + ".jain", at + "fairness (Jain's index)", kIndex, {{"", false, 0.95}}),
                 kind, jainIndex(f.downloadMbps));
    // Has to be read before stop(): an ssh that was stopped is no longer running and would count
    // as a reconnect.
    results_.add(rowOf(id + ".reconnects", at + "reconnects", kFewer, {{"", true, 0}}), kind,
                 reconnects(kind, *t, *stack));
    stop(*t, kind);
  }
}

test::TunnelStack& LinkRows::stack() {
  if (stack_ == nullptr) {
    // While a relay runs, the control plane names it as the node.
    stack_ = startStack(apiKey_, {}, [relay = relayPort_] {
      // Read on each call, so one stack serves relays that come and go. Port 0 gives an empty
      // string, as in row 10. The lambda holds its own share of the atomic and does not depend on
      // this object.
      const int p = relay->load();
      return p != 0 ? "127.0.0.1:" + std::to_string(p) : std::string();
    });
  }
  return *stack_;
}

void LinkRows::longLink(int round, const std::vector<std::string>& kinds) {
  if (sink_ == nullptr) sink_ = std::make_unique<Sink>();
  // Widened before the shift: 2048 MiB is 2^31 bytes, one more than a 32-bit int holds.
  const auto bytes = static_cast<std::uint64_t>(o_.longMiB) << 20;
  const double mib = o_.longMiB;
  for (const int rtt : kLongRttMs) {
    std::fprintf(stderr, "round %d: %d ms round trip:", round + 1, rtt);
    DelayRelay relay(stack().node().port(), std::chrono::milliseconds(rtt));
    // Set before any tunnel starts, since drel-tiny would otherwise be sent straight to the node
    // and skip the delay.
    relayPort_->store(relay.port());
    const std::string id = "long" + std::to_string(rtt);
    const std::string at = "9. " + std::to_string(rtt) + " ms RTT: ";
    for (const auto& kind : kinds) {
      auto t = start(kind, stack(), sink_->port(), relay.port());
      std::vector<Target> twice;
      // Twice ssh's rate is asked for at 80 ms only; at 40 ms the row goes in without a target.
      if (rtt == 80) twice = {{kSshN, false, 2.0}};
      // The driver returns seconds, so 64 MiB in 2 s is entered as 32.0 MiB/s.
      results_.add(rowOf(id + ".to", at + "1 conn to service", kMiBs, twice), kind,
                   mib / bulkUpload(t->publicPort(), bytes));
      checkInterrupt();
      results_.add(rowOf(id + ".from", at + "1 conn from service", kMiBs, {{kSshN, false, 1.0}}),
                   kind, mib / bulkDownload(t->publicPort(), bytes));
      checkInterrupt();
      const double answer = quantile(requestRuns(t->publicPort(), o_.longAnswers), 0.5) * 1e3;
      results_.add(
          rowOf(id + ".first_answer", at + "first answer, fresh conn", kMs, {{kSshN, true, 1.0}}),
          kind, answer);
      stop(*t, kind);
    }
    // Withdrawn before the relay is destroyed at the end of this pass, so the control plane does
    // not go on naming a closed port.
    relayPort_->store(0);
  }
}

void LinkRows::budget(int round, const std::vector<std::string>& kinds) {
  BudgetOptions bo;
  bo.connections = o_.budgetConnections;
  bo.bytes = static_cast<std::size_t>(o_.budgetMiB) << 20;
  const std::string at =
      "10. " + std::to_string(bo.connections) + "x" + std::to_string(o_.budgetMiB) + " MiB held: ";
  std::fprintf(stderr, "round %d: a service that stops reading:", round + 1);
  for (const auto& kind : kinds) {
    // New for each kind, so its counts start afresh, and declared before the tunnel so that it
    // outlives it, also when an exception unwinds.
    StallingService service(bo.bytes);
    auto t = start(kind, stack(), service.port());
    ProcStat stalled;
    // The callback samples the tunnel during the run, at the stall; a reading taken after
    // budgetRun() returns would include the draining as well.
    const BudgetFigures f = budgetRun(t->publicPort(), service, bo, [&] { stalled = statOf(*t); });
    if (f.interrupted) throw Interrupted{};
    // In KiB, like the peak it is held against: 65536 + 16384 = 81920.
    const double budget = kBudgetKiB + kBudgetOverheadKiB;
    const double all = bo.connections;
    results_.add(rowOf("budget.rss", at + "peak RSS", kKiB, {{"", true, budget}}), kind,
                 static_cast<double>(stalled.peakKiB));
    results_.add(rowOf("budget.sent", at + "sent by then", kMiB), kind, f.stalledMiB);
    results_.add(rowOf("budget.intact", at + "streams intact", kMore, {{"", false, all}}), kind,
                 static_cast<double>(service.intact().size()));
    results_.add(rowOf("budget.damaged", at + "short or wrong", kFewer, {{"", true, 0}}), kind,
                 service.damaged());
    results_.add(rowOf("budget.retried", at + "streams sent again", kFewer), kind, f.retried);
    // Placed in the table even when not all arrived.
    const Row drain = rowOf("budget.drain", at + "all delivered in", kSeconds);
    // A negative value means there is no time to show, while 0 would be a real one.
    if (f.drainSeconds >= 0) results_.add(drain, kind, f.drainSeconds);
    results_.row(drain);
    stop(*t, kind);
  }
}

}  // namespace drel::bench
