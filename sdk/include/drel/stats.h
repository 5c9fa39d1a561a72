#pragma once
// What a running tunnel is doing, in figures: a caller that shows them (a
// status page, a metrics endpoint) makes a TunnelStats, puts it in
// Options::Stats and reads a StatsSnapshot whenever it likes.
//
//   auto stats = std::make_shared<drel::TunnelStats>();
//   options.Stats = stats;
//   // on any thread, while Forward runs:
//   drel::StatsSnapshot s = stats->Snapshot();
//
// Thread rules. Snapshot() may be called at any time, from any thread, as
// often as the caller likes, before, during and after the tunnel's run.
// The tunnel writes its figures on its own loop with relaxed atomic stores
// and takes no lock for them; reading takes no lock either, but for the
// last error's text, which sits under a small lock of its own (it changes
// at most once per session). A snapshot is a set of figures read one after
// another, not one instant: a connection that ends while it is read may be
// missing from "open" and already counted in a total.

#include <drel/time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace drel {

// Where a tunnel is in its life.
enum class TunnelState {
  Starting,      // "starting": not yet up for the first time
  Connected,     // "connected": its SSH session to the node carries connections
  Reconnecting,  // "reconnecting": it was up, lost the session, and tries again
  Ended,         // "ended": Forward has returned, or is about to
};

// "starting", "connected", "reconnecting" or "ended".
std::string_view TunnelStateName(TunnelState state);

// A distribution of durations over fixed upper bounds.
struct DurationHistogram {
  // The upper bounds of the buckets, in seconds: 1 ms to 10 s.
  static constexpr std::array<double, 13> Bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
  // Counts[i]: the durations above Bounds[i-1] (none for i = 0) and at most
  // Bounds[i]; the last count: those above every bound.
  std::array<std::uint64_t, Bounds.size() + 1> Counts{};
  Duration Sum{0};  // of every duration counted

  // How many durations were counted.
  std::uint64_t Total() const;
};

// The figures of one tunnel at the moment they were read. Totals count
// from the start of the Forward that the TunnelStats was given to.
struct StatsSnapshot {
  TunnelState State = TunnelState::Starting;
  // How long the current session has been up; zero unless Connected.
  Duration ConnectedFor{0};
  // Sessions that came up ("connected" and "reconnected"), and the times
  // the tunnel lost a session or failed an attempt and tried again
  // ("reconnecting").
  std::uint64_t Sessions = 0;
  std::uint64_t Reconnects = 0;
  // Public connections being piped now, and in total.
  std::int64_t ConnectionsOpen = 0;
  std::uint64_t ConnectionsAccepted = 0;
  // Public connections the tunnel turned away: over Options::MaxConnections
  // (open and waiting together), and while more data waited for local
  // services than the buffer budget allows.
  std::uint64_t RefusedByLimit = 0;
  std::uint64_t RefusedByBudget = 0;
  // Public connections that found no local service ("local_error").
  std::uint64_t LocalFailures = 0;
  // Bytes from public clients that the local service took, and bytes from
  // the local service sent towards public clients.
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  // The keepalive round trip to the node: the last one (zero before the
  // first reply), and all of them.
  Duration KeepAliveRTT{0};
  DurationHistogram KeepAliveRTTs;
  // How long the last control-plane connect call took, whatever its
  // outcome; zero before the first one ended.
  Duration ControlPlaneCall{0};
  // The text of the error that ended the latest session or attempt; empty
  // before the first one ended.
  std::string LastError;
};

// The figures a tunnel keeps for its caller. One TunnelStats serves one
// tunnel at a time: Forward refuses one that another running tunnel has
// ("drel: Options.Stats is in use by another tunnel"). A Forward that
// starts with it sets every figure back to zero.
class TunnelStats {
 public:
  TunnelStats();
  ~TunnelStats();
  TunnelStats(const TunnelStats&) = delete;
  TunnelStats& operator=(const TunnelStats&) = delete;

  // The figures now. Any thread, any time.
  StatsSnapshot Snapshot() const;

 private:
  // Where the tunnel writes them; the library's own.
  friend class TunnelFigures;
  struct Block;
  const std::unique_ptr<Block> block_;
};

}  // namespace drel
