#pragma once
// compare_bench's rows on links other than plain loopback, and with a
// local service that stops reading; each side by side with ssh -N -R on
// the same node and the same link:
//   8. a shaped uplink: in a network namespace of its own, the loopback
//      traffic towards the node's port limited to 10 and 50 Mbit/s; bulk
//      downloads keep it full while small requests go one at a time on
//      fresh connections: their latency, the downloads' rate and
//      fairness, and whether the tunnel had to reconnect;
//   9. a long link: a delaying relay between the tunnel and the node at
//      40 and 80 ms of round trip: one connection's upload and download,
//      and a fresh connection's first answer;
//  10. a budget: a local service that holds still while 100 connections
//      each send 8 MiB: the tunnel's peak memory then, and whether every
//      byte arrives once the service reads.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare_options.h"
#include "bench/compare_results.h"
#include "bench/load.h"
#include "bench/tunnels.h"

namespace drel::bench {

inline constexpr int kShapedMbits[] = {10, 50};
inline constexpr int kLongRttMs[] = {40, 80};
// The tunnel-wide budget for buffered data that drel-tiny's peak memory
// is held to in row 10, plus what a process needs besides.
inline constexpr long kBudgetKiB = 64 * 1024;
inline constexpr long kBudgetOverheadKiB = 16 * 1024;

class LinkRows {
 public:
  // `program` is drel-tiny's path; the control plane takes `apiKey`.
  LinkRows(const CompareOptions& o, std::string program, std::string apiKey, Results& results);
  ~LinkRows();
  LinkRows(const LinkRows&) = delete;
  LinkRows& operator=(const LinkRows&) = delete;

  // Each runs its row once for every tunnel in `kinds`, in that order.
  void shaped(int round, const std::vector<std::string>& kinds);
  void longLink(int round, const std::vector<std::string>& kinds);
  void budget(int round, const std::vector<std::string>& kinds);

  // What the run should note under the table (downloads that ended early).
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::unique_ptr<Tunnel> start(const std::string& kind, test::TunnelStack& stack, int servicePort,
                                int relayPort = 0);
  void shapedAt(int round, int mbit, const std::vector<std::string>& kinds);
  // Rows 9 and 10's stack, started on first use.
  test::TunnelStack& stack();

  const CompareOptions& o_;
  std::string program_;
  std::string apiKey_;
  Results& results_;
  std::vector<std::string> notes_;
  // Rows 9 and 10: a stack whose control plane names the relay as the
  // node while one runs, and row 9's sink.
  std::shared_ptr<std::atomic<int>> relayPort_;
  std::unique_ptr<test::TunnelStack> stack_;
  std::unique_ptr<Sink> sink_;
};

}  // namespace drel::bench
