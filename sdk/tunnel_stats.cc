// The figures a tunnel keeps for its caller: recording on the tunnel's
// executor, reading anywhere.

#include "sdk/tunnel_stats.h"

#include <algorithm>

namespace drel {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

template <class T>
T load(const std::atomic<T>& a) {
  return a.load(kRelaxed);
}

// Released, so that a reader who sees Connected sees its start too.
void setState(TunnelStats::Block& b, TunnelState s) {
  b.state.store(static_cast<int>(s), std::memory_order_release);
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
  std::lock_guard<std::mutex> lk(b.errMu);
  s.LastError = b.lastError;
  return s;
}

bool attachStats(TunnelStats::Block& b) {
  if (b.inUse.exchange(true)) return false;
  setState(b, TunnelState::Starting);
  b.connectedSince.store(0, kRelaxed);
  for (auto* f : {&b.sessions, &b.reconnects, &b.accepted, &b.localFailures}) f->store(0, kRelaxed);
  b.open.store(0, kRelaxed);
  b.ssh.reset();
  for (auto* f : {&b.keepAliveRTT, &b.rttSum, &b.controlPlaneCall}) f->store(0, kRelaxed);
  for (auto& c : b.rttCounts) c.store(0, kRelaxed);
  std::lock_guard<std::mutex> lk(b.errMu);
  b.lastError.clear();
  return true;
}

void detachStats(TunnelStats::Block& b) {
  setState(b, TunnelState::Ended);
  b.inUse.store(false);
}

void recordUp(TunnelStats::Block& b) {
  b.connectedSince.store(Clock::now().time_since_epoch().count(), kRelaxed);
  setState(b, TunnelState::Connected);
  ssh::bump(b.sessions);
}

void recordError(TunnelStats::Block& b, const Error& err) {
  std::string text = err ? err.text() : std::string();
  std::lock_guard<std::mutex> lk(b.errMu);
  b.lastError.swap(text);
}

void recordRetry(TunnelStats::Block& b) {
  ssh::bump(b.reconnects);
  if (static_cast<TunnelState>(load(b.state)) == TunnelState::Connected) {
    setState(b, TunnelState::Reconnecting);
  }
}

void recordKeepAlive(TunnelStats::Block& b, Duration rtt) {
  b.keepAliveRTT.store(rtt.count(), kRelaxed);
  const double seconds = std::chrono::duration<double>(rtt).count();
  const auto& bounds = DurationHistogram::Bounds;
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  ssh::bump(b.rttCounts[bucket]);
  ssh::bump(b.rttSum, rtt.count());
}

void recordControlPlaneCall(TunnelStats::Block& b, Duration took) {
  b.controlPlaneCall.store(took.count(), kRelaxed);
}

}  // namespace drel
