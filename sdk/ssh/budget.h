#pragma once
// What one connection may hold of the peer's data that nobody has taken
// yet, across all its channels' windows (window.h). A forwarded connection
// whose local service stops reading holds what its window lets the peer
// send; without a bound for the whole connection that adds up with every
// connection.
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

 private:
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t committed_ = 0;
  bool exhausted_ = false;
};

}  // namespace drel::ssh
