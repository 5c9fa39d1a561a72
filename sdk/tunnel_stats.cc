// The figures a tunnel keeps for its caller: recording on the tunnel's
// executor, reading anywhere.

#include "sdk/tunnel_stats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace drel {

// Keeps a tunnel's figures in one block of atomics, which TunnelFigures writes and
// TunnelStats::Snapshot copies out. attach claims the block through inUse and clears it, the
// recording methods then update it, and the destructor marks it Ended and gives up the claim, so
// the last figures stay readable until the next attach. Snapshot loads the fields one by one, so a
// copy taken while the tunnel records can mix older and newer values.
struct TunnelStats::Block {
  // Set while a tunnel has the block: one tunnel at a time writes it.
  std::atomic<bool> inUse{false};

  std::atomic<int> state{static_cast<int>(TunnelState::Starting)};
  std::atomic<Clock::rep> connectedSince{0};  // the monotonic clock's count
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> reconnects{0};
  // Signed, because closed() adds -1; unlike the counters around it, this one goes down as well as
  // up.
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> localFailures{0};
  // Bytes and refusals: the SSH connection's own, shared with it.
  ssh::Counters ssh;
  std::atomic<Duration::rep> keepAliveRTT{0};
  // One slot for each upper bound, and a last one for round trips longer than the highest bound.
  std::array<std::atomic<std::uint64_t>, DurationHistogram::Bounds.size() + 1> rttCounts{};
  std::atomic<Duration::rep> rttSum{0};
  std::atomic<Duration::rep> controlPlaneCall{0};

  mutable std::mutex errMu;
  std::string lastError;  // under errMu

  // Released, so that a reader who sees Connected sees its start too.
  void setState(TunnelState s) { state.store(static_cast<int>(s), std::memory_order_release); }
};

namespace {

// Enough for figures that stand alone: each access is atomic, but nothing is promised about the
// order in which two of them become visible.
constexpr auto kRelaxed = std::memory_order_relaxed;

template <class T>
T load(const std::atomic<T>& a) {
  return a.load(kRelaxed);
}

}  // namespace

std::string_view TunnelStateName(TunnelState state) {
  switch (state) {
    case TunnelState::Starting:
      return "starting";
    case TunnelState::Connected:
      return "connected";
    case TunnelState::Reconnecting:
      return "reconnecting";
    case TunnelState::Ended:
      return "ended";
  }
  // Reached by a value that is none of the enumerators, such as one cast from an int.
  return "unknown";
}

std::uint64_t DurationHistogram::Total() const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : Counts) n += c;
  return n;
}

TunnelStats::TunnelStats() : block_(std::make_unique<Block>()) {}
TunnelStats::~TunnelStats() = default;

StatsSnapshot TunnelStats::Snapshot() const {
  const Block& b = *block_;
  StatsSnapshot s;
  s.State = static_cast<TunnelState>(b.state.load(std::memory_order_acquire));
  if (s.State == TunnelState::Connected) {
    const TimePoint since{Clock::duration(load(b.connectedSince))};
    s.ConnectedFor = std::max(Duration::zero(), Clock::now() - since);
  }
  s.Sessions = load(b.sessions);
  s.Reconnects = load(b.reconnects);
  s.ConnectionsOpen = load(b.open);
  s.ConnectionsAccepted = load(b.accepted);
  s.RefusedByLimit = load(b.ssh.refusedByLimit);
  s.RefusedByBudget = load(b.ssh.refusedByBudget);
  s.LocalFailures = load(b.localFailures);
  s.BytesIn = load(b.ssh.bytesIn);
  s.BytesOut = load(b.ssh.bytesOut);
  s.KeepAliveRTT = Duration(load(b.keepAliveRTT));
  for (std::size_t i = 0; i < b.rttCounts.size(); ++i) {
    s.KeepAliveRTTs.Counts[i] = load(b.rttCounts[i]);
  }
  s.KeepAliveRTTs.Sum = Duration(load(b.rttSum));
  s.ControlPlaneCall = Duration(load(b.controlPlaneCall));
  // Locked after the atomics are read, so error() can be held up just for the copy of the string.
  std::lock_guard<std::mutex> lk(b.errMu);
  s.LastError = b.lastError;
  return s;
}

Result<TunnelFigures> TunnelFigures::attach(std::shared_ptr<TunnelStats> stats) {
  if (!stats) stats = std::make_shared<TunnelStats>();
  TunnelStats::Block& b = *stats->block_;
  // exchange sets the flag and returns its old value in one step, so of two tunnels attaching at
  // once one gets the error, before it has touched a figure.
  if (b.inUse.exchange(true)) return Error::make("drel: Options.Stats is in use by another tunnel");
  b.setState(TunnelState::Starting);
  b.connectedSince.store(0, kRelaxed);
  for (auto* f : {&b.sessions, &b.reconnects, &b.accepted, &b.localFailures}) f->store(0, kRelaxed);
  b.open.store(0, kRelaxed);
  b.ssh.reset();
  for (auto* f : {&b.keepAliveRTT, &b.rttSum, &b.controlPlaneCall}) f->store(0, kRelaxed);
  for (auto& c : b.rttCounts) c.store(0, kRelaxed);
  std::lock_guard<std::mutex> lk(b.errMu);
  b.lastError.clear();
  return TunnelFigures(std::move(stats));
}

TunnelFigures::~TunnelFigures() {
  // A moved-from object has no block, and must not end the tunnel that now belongs to another
  // object.
  if (!stats_) return;
  // Ended goes in before the claim is given up; the other way round, it could overwrite the
  // Starting of a tunnel that attaches in between.
  b().setState(TunnelState::Ended);
  b().inUse.store(false);
}

void TunnelFigures::up() {
  // Comes before setState: swapped, a reader could pair Connected with an earlier start and report
  // too long a time.
  b().connectedSince.store(Clock::now().time_since_epoch().count(), kRelaxed);
  b().setState(TunnelState::Connected);
  ssh::bump(b().sessions);
}

void TunnelFigures::error(const Error& err) {
  // The text is built before the lock and the old one freed after it, since text outlives lk. An
  // empty err clears the last error.
  std::string text = err ? err.text() : std::string();
  std::lock_guard<std::mutex> lk(b().errMu);
  b().lastError.swap(text);
}

void TunnelFigures::retry() {
  ssh::bump(b().reconnects);
  // The attempt is counted in each case, but a tunnel that has never connected stays Starting.
  if (static_cast<TunnelState>(load(b().state)) == TunnelState::Connected) {
    b().setState(TunnelState::Reconnecting);
  }
}

void TunnelFigures::keepAlive(Duration rtt) {
  b().keepAliveRTT.store(rtt.count(), kRelaxed);
  const double seconds = std::chrono::duration<double>(rtt).count();
  const auto& bounds = DurationHistogram::Bounds;
  // Finds the first bound not below the time. With bounds of 0.1 and 0.5, 0.1 s would go to slot
  // 0, 0.2 s to slot 1 and 0.7 s to slot 2, the extra one.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  ssh::bump(b().rttCounts[bucket]);
  ssh::bump(b().rttSum, rtt.count());
}

void TunnelFigures::controlPlaneCall(Duration took) {
  b().controlPlaneCall.store(took.count(), kRelaxed);
}

void TunnelFigures::accepted() {
  ssh::bump(b().accepted);
  ssh::bump(b().open, 1);
}

void TunnelFigures::closed() {
  ssh::bump(b().open, -1);
}

void TunnelFigures::localFailure() {
  ssh::bump(b().localFailures);
}

std::shared_ptr<ssh::Counters> TunnelFigures::ssh() const {
  // Points at the counters but shares ownership of the whole TunnelStats, so they stay valid for a
  // connection that outlives this object.
  return {stats_, &b().ssh};
}

}  // namespace drel
