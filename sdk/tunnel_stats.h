#pragma once
// The figures a tunnel keeps for its caller (<drel/stats.h>): one block of
// relaxed atomics that the tunnel writes on its executor and any thread
// reads. The tunnel records through a TunnelFigures and nothing else; each
// record is a few plain stores, so the data path pays nothing for a reader
// it may not have.

#include <drel/stats.h>

#include <memory>

#include <drel/error.h>
#include "sdk/ssh/counters.h"

namespace drel {

// One tunnel's hold on its figures, from its start to its end. Recording is
// done on the tunnel's executor, by one tunnel at a time.
class TunnelFigures {
 public:
  // Takes `stats` for a tunnel and sets every figure back to zero; with no
  // `stats`, figures of its own that nobody reads. Fails when another
  // running tunnel has them.
  static Result<TunnelFigures> attach(std::shared_ptr<TunnelStats> stats);
  TunnelFigures(TunnelFigures&& o) noexcept = default;
  TunnelFigures& operator=(TunnelFigures&&) = delete;
  // The tunnel has ended: the state is Ended, and another tunnel may take
  // the figures.
  ~TunnelFigures();

  // A session came up.
  void up();
  // A session or an attempt ended with `err` (whatever follows it).
  void error(const Error& err);
  // Another attempt follows: a tunnel that was connected is reconnecting.
  void retry();
  void keepAlive(Duration rtt);
  void controlPlaneCall(Duration took);
  // A public connection was taken, and is open until closed() (and
  // counted whether or not its local service answers).
  void accepted();
  void closed();
  // A public connection found no local service.
  void localFailure();
  // The figures that the SSH connection writes itself: bytes and refusals.
  std::shared_ptr<ssh::Counters> ssh() const;

 private:
  explicit TunnelFigures(std::shared_ptr<TunnelStats> stats) : stats_(std::move(stats)) {}
  TunnelStats::Block& b() const { return *stats_->block_; }

  std::shared_ptr<TunnelStats> stats_;  // empty once moved from
};

}  // namespace drel
