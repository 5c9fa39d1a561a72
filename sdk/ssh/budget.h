#pragma once
// What one connection may hold of the peer's data that nobody has taken
// yet, across all its channels, and the round trip by which the channels
// size their windows (channel.h). A forwarded connection whose local
// service stops reading holds what its window lets the peer send; without
// a bound for the whole connection that adds up with every connection.
//
// Two sums. Held: the bytes in channels' receive buffers now. Committed:
// the windows the channels have granted, each the most that channel can
// come to hold (what it holds, what the peer may still send, and what is
// about to be credited back). A window grows only within what the limit
// leaves uncommitted, and a new channel gets a smaller window when little
// is left, down to one packet; so what is held stays within the limit plus
// one packet for each channel opened while nothing was left. Should held
// still reach the limit, the budget is exhausted: no channel that holds
// data has its window re-opened, and the peer's new channels are refused,
// until held falls below 7/8 of the limit. A channel whose reader keeps up
// holds nothing and goes on within the grant it has. Refusals thus follow
// bytes actually held, never windows that idle channels merely could use.
// Loop-local.

#include <cstddef>
#include <optional>

#include <drel/time.h>

namespace drel::ssh {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_; }
  std::size_t committed() const { return committed_; }

  // Set from the moment held reaches the limit until it has fallen below
  // 7/8 of it.
  bool exhausted() const { return exhausted_; }
  void hold(std::size_t n) {
    held_ += n;
    if (held_ >= limit_) exhausted_ = true;
  }
  // True when this ended an exhaustion: windows may open again.
  bool release(std::size_t n) {
    held_ -= n;
    if (!exhausted_ || held_ > limit_ - limit_ / 8) return false;
    exhausted_ = false;
    return true;
  }

  // What the limit leaves uncommitted, and by how much commitments exceed
  // it.
  std::size_t room() const { return committed_ < limit_ ? limit_ - committed_ : 0; }
  std::size_t excess() const { return committed_ > limit_ ? committed_ - limit_ : 0; }
  void commit(std::size_t n) { committed_ += n; }
  void uncommit(std::size_t n) { committed_ -= n; }

  // The round trip: the shortest of the samples the channels took in the
  // last kRttWindow, each the time from a window adjustment to the first
  // byte that could only come because of it. Queueing (in the peer's
  // buffers as much as on the way) and a peer slow to use its window only
  // make a sample longer; the shortest one is the path's. A smoothed mean
  // would take in the queue that larger windows build, and grow them
  // further. Unknown before the first sample.
  static constexpr Duration kRttWindow = std::chrono::seconds(10);
  void rttSample(Duration d, TimePoint now) {
    if (!rtt_ || d <= *rtt_ || now - rttAt_ > kRttWindow) {
      rtt_ = d;
      rttAt_ = now;
    }
  }
  std::optional<Duration> rtt() const { return rtt_; }

 private:
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t committed_ = 0;
  bool exhausted_ = false;
  std::optional<Duration> rtt_;
  TimePoint rttAt_{};
};

}  // namespace drel::ssh
