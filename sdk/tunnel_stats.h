#pragma once
// The figures a tunnel keeps for its caller (<drel/stats.h>): one block of
// relaxed atomics that the tunnel writes on its executor and any thread
// reads. The tunnel's code records through the functions below; each is a
// few plain stores, so the data path pays nothing for a reader it may not
// have.

#include <drel/stats.h>

#include <atomic>
#include <mutex>

#include <drel/error.h>
#include "sdk/ssh/counters.h"

namespace drel {

struct TunnelStats::Block {
  // Set while a tunnel has the block: one tunnel at a time writes it.
  std::atomic<bool> inUse{false};

  std::atomic<int> state{static_cast<int>(TunnelState::Starting)};
  std::atomic<Clock::rep> connectedSince{0};  // the monotonic clock's count
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> localFailures{0};
  // Bytes and refusals: the SSH connection's own, shared with it.
  ssh::Counters ssh;
  std::atomic<Duration::rep> keepAliveRTT{0};
  std::array<std::atomic<std::uint64_t>, DurationHistogram::Bounds.size() + 1> rttCounts{};
  std::atomic<Duration::rep> rttSum{0};
  std::atomic<Duration::rep> controlPlaneCall{0};

  mutable std::mutex errMu;
  std::string lastError;  // under errMu
};

// Takes the block for a tunnel and sets every figure back to zero; false
// when another tunnel has it.
bool attachStats(TunnelStats::Block& b);
// The tunnel has ended: the state is Ended, and another tunnel may take
// the block.
void detachStats(TunnelStats::Block& b);

// A session came up.
void recordUp(TunnelStats::Block& b);
// A session or an attempt ended with `err` (whatever follows it).
void recordError(TunnelStats::Block& b, const Error& err);
// Another attempt follows: a tunnel that was connected is reconnecting.
void recordRetry(TunnelStats::Block& b);
void recordKeepAlive(TunnelStats::Block& b, Duration rtt);
void recordControlPlaneCall(TunnelStats::Block& b, Duration took);

}  // namespace drel
