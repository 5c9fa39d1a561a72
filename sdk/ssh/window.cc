#include "sdk/ssh/window.h"

#include <algorithm>

#include "sdk/ssh/budget.h"

namespace drel::ssh {

namespace {

// How much must have been taken before credit goes back: half the window,
// or 1 MiB when that is more than a quarter of it. A window that has grown
// for a long link is credited in quarters, so that the sender never waits
// for it, and a small one in halves, since every adjustment costs the peer
// a turn of its loop (against sshd, credit every 128 KiB cost it a fifth
// more CPU per byte).
std::uint32_t creditStep(std::uint32_t grant) {
  constexpr std::uint32_t kLargeStep = 1024 * 1024;
  return std::max(grant / 4, std::min(grant / 2, kLargeStep));
}

// A channel whose reader took nothing for this long (or four round trips,
// when that is longer) has idled: its window goes back to the initial one.
constexpr Duration kIdleAfter = std::chrono::milliseconds(250);

}  // namespace

void RoundTrip::sample(Duration d, TimePoint now) {
  if (!shortest_ || d <= *shortest_ || now - takenAt_ > kSpan) {
    shortest_ = d;
    takenAt_ = now;
  }
}

ReceiveWindow::ReceiveWindow(ReceiveBudget& budget, RoundTrip& roundTrip,
                             const ChannelLimits& limits, std::uint32_t granted)
    : budget_(budget),
      roundTrip_(roundTrip),
      limits_(limits),
      window_(granted),
      grant_(granted),
      target_(limits.window),
      cycleStart_(Clock::now()),
      lastTaken_(cycleStart_) {}

ReceiveWindow::~ReceiveWindow() {
  budget_.uncommit(grant_);
}

void ReceiveWindow::receive(std::size_t n) {
  window_ -= static_cast<std::uint32_t>(n);
  received_ += n;
  if (probe_ && received_ > probe_->limit) {
    const TimePoint now = Clock::now();
    roundTrip_.sample(now - probe_->sentAt, now);
    probe_.reset();
  }
}

void ReceiveWindow::hold(std::size_t n) {
  held_ += static_cast<std::uint32_t>(n);
  budget_.hold(n);
}

bool ReceiveWindow::release(std::size_t n) {
  if (n == 0) return false;
  held_ -= static_cast<std::uint32_t>(n);
  const bool recovered = budget_.release(n);
  if (closed_) settle();
  return recovered;
}

std::uint32_t ReceiveWindow::taken(std::size_t n) {
  if (closed_) return 0;
  pending_ += static_cast<std::uint32_t>(n);
  measure(n);
  return credit();
}

void ReceiveWindow::measure(std::size_t n) {
  const TimePoint now = Clock::now();
  const std::optional<Duration> rtt = roundTrip_.shortest();
  // A channel that idled starts over from the initial window, which it
  // reaches by not having the rest re-granted.
  const Duration idle = std::max<Duration>(kIdleAfter, rtt ? 4 * *rtt : Duration::zero());
  if (now - lastTaken_ >= idle) {
    target_ = limits_.window;
    cycleStart_ = now;
    cycleBytes_ = 0;
  }
  lastTaken_ = now;
  cycleBytes_ += n;
  if (!rtt || rtt->count() <= 0) return;
  const Duration elapsed = now - cycleStart_;
  if (elapsed < *rtt) return;
  // Twice what the reader took per round trip: a peer held back by the
  // window finds it doubled, and one that is not keeps sending at the
  // reader's pace. While busy it only grows: a round trip in which the
  // loop or the peer was slow says nothing about the next.
  const double perRtt = static_cast<double>(cycleBytes_) * static_cast<double>(rtt->count()) /
                        static_cast<double>(elapsed.count());
  const double want = std::clamp(2 * perRtt, static_cast<double>(limits_.window),
                                 static_cast<double>(limits_.maxWindow));
  target_ = std::max(target_, static_cast<std::uint32_t>(want));
  cycleStart_ = now;
  cycleBytes_ = 0;
}

std::uint32_t ReceiveWindow::credit() {
  if (closed_) return 0;
  // Past the budget, a channel that still holds data gets nothing back
  // until the bytes held have fallen. One whose reader keeps up is
  // credited within the grant it has, which the budget already counts: a
  // service that reads is not held up by others that do not.
  if (budget_.exhausted() && held_ > 0) return 0;
  // The window follows the reader's pace, within what the budget leaves;
  // it shrinks by not giving back what was taken, down to one packet.
  const std::size_t least = std::min(limits_.window, limits_.maxPacket);
  std::size_t goal = target_;
  if (const std::size_t over = budget_.excess(); over > 0) {
    goal = std::min<std::size_t>(goal, grant_ > over ? grant_ - over : 0);
  }
  goal = std::max(goal, least);
  if (goal < grant_) {
    const auto cut = static_cast<std::uint32_t>(std::min<std::size_t>(grant_ - goal, pending_));
    grant_ -= cut;
    pending_ -= cut;
    budget_.uncommit(cut);
  } else if (goal > grant_) {
    const auto add = static_cast<std::uint32_t>(std::min(goal - grant_, budget_.room()));
    grant_ += add;
    pending_ += add;
    budget_.commit(add);
  }
  if (pending_ == 0 || pending_ < creditStep(grant_)) return 0;
  const std::uint32_t adjust = pending_;
  pending_ = 0;
  // The first byte beyond what the peer may send now times the round trip.
  if (!probe_) probe_ = Probe{received_ + window_, Clock::now()};
  window_ += adjust;
  return adjust;
}

void ReceiveWindow::close() {
  closed_ = true;
  settle();
}

void ReceiveWindow::settle() {
  if (grant_ <= held_) return;
  budget_.uncommit(grant_ - held_);
  grant_ = held_;
}

}  // namespace drel::ssh
