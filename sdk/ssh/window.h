#pragma once
// A channel's receive window (RFC 4254 section 5.2), apart from the
// channel: what the peer may still send, what waits to be credited back,
// the grant that the connection's budget (budget.h) has committed for the
// channel, and how the window grows. The channel tells it what happened
// (data came, some waits in the channel's buffer, the reader took some, no
// more can come); it answers with the window adjustment to send. Beside it,
// the connection's round trip, by which every window grows. Loop-local,
// like the channel.
//
// While data may come, window + held + pending == grant: the grant is the
// most the channel can come to hold. Once no more can come, the grant
// shrinks to what is still held.
//
// Credit goes back once half a small window, or a quarter of a large one,
// was taken. The window starts at limits.window (less when the budget is
// short) and follows the reader (measure()): once per round trip it grows
// to twice what the reader took in one, within limits.maxWindow and what
// the budget leaves, so a busy channel on a long link keeps the link full;
// one whose reader is slow never grows it, and one that idles (or finds
// the budget short) gives it back by not having it re-granted.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <drel/time.h>

namespace drel::ssh {

class ReceiveBudget;

struct ChannelLimits {
  std::uint32_t window = 2 * 1024 * 1024;      // granted to the peer at the open
  std::uint32_t maxWindow = 16 * 1024 * 1024;  // the most a window grows to
  std::uint32_t maxPacket = 32 * 1024;         // largest DATA we accept / send
};

// The connection's round trip: the shortest of the samples its windows
// took in the last kSpan, each the time from a window adjustment to the
// first byte that could only come because of it. Queueing (in the peer's
// buffers as much as on the way) and a peer slow to use its window only
// make a sample longer; the shortest one is the path's. A smoothed mean
// would take in the queue that larger windows build, and grow them
// further.
class RoundTrip {
 public:
  static constexpr Duration kSpan = std::chrono::seconds(10);

  void sample(Duration d, TimePoint now);
  // Unknown before the first sample.
  std::optional<Duration> shortest() const { return shortest_; }

 private:
  std::optional<Duration> shortest_;
  TimePoint takenAt_{};
};

class ReceiveWindow {
 public:
  // `granted`: the window given to the peer at the open, already committed
  // in `budget`.
  ReceiveWindow(ReceiveBudget& budget, RoundTrip& roundTrip, const ChannelLimits& limits,
                std::uint32_t granted);
  // Gives the grant back to the budget.
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // What the peer may send now.
  std::uint32_t available() const { return window_; }
  // The peer sent `n` bytes, at most available().
  void receive(std::size_t n);
  // `n` bytes wait in the channel's buffer, or have left it; release() is
  // true when that ended the budget's exhaustion (windows may open again).
  void hold(std::size_t n);
  bool release(std::size_t n);
  // The reader took `n` bytes (from the buffer, or straight from a DATA
  // message): the adjustment to send the peer now, 0 for none.
  std::uint32_t taken(std::size_t n);
  // The adjustment due now; after the budget's exhaustion has ended.
  std::uint32_t credit();
  // No more data can come: all but what is held goes back to the budget,
  // and nothing is credited any more.
  void close();

 private:
  // Sizes the target by what the reader took in the last round trip.
  void measure(std::size_t n);
  // Gives back to the budget what the grant holds beyond what is held.
  void settle();

  ReceiveBudget& budget_;
  RoundTrip& roundTrip_;
  const ChannelLimits limits_;
  bool closed_ = false;

  std::uint32_t window_;
  std::uint32_t held_ = 0;
  std::uint32_t pending_ = 0;  // taken, not yet credited back
  std::uint32_t grant_;
  std::uint32_t target_;  // the window the reader's pace asks for

  // Bytes the reader took since cycleStart_ (a round trip at least), and
  // when it last took any.
  std::uint64_t cycleBytes_ = 0;
  TimePoint cycleStart_;
  TimePoint lastTaken_;

  // Data received in all, and the round-trip sample under way: the first
  // byte beyond `limit` needed the adjustment sent at `sentAt`.
  std::uint64_t received_ = 0;
  struct Probe {
    std::uint64_t limit;
    TimePoint sentAt;
  };
  std::optional<Probe> probe_;
};

}  // namespace drel::ssh
