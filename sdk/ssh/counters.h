#pragma once
// Figures of a connection that a caller outside its loop may read at any
// time: the bytes its forwarded channels moved and the peer's channel
// opens it refused. The connection writes them on its executor, one writer
// at a time; anyone reads them with relaxed loads.
//
// A write is a relaxed load and store, not a read-modify-write: with one
// writer at a time (the executor orders them) nothing is lost, and on the
// data path it costs what adding to a plain integer costs.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace drel::ssh {

// Adds `n` to a figure that only the connection's executor writes.
template <class T>
inline void bump(std::atomic<T>& figure, std::type_identity_t<T> n = 1) {
  figure.store(figure.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct Counters {
  // Forwarded channels' data that the local sockets took, and data read
  // from the local sockets and sent to the peer (splice.h).
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
  // The peer's forwarded opens refused as too many: over the limit of
  // open channels, or of opens waiting to be accepted (mux.h).
  std::atomic<std::uint64_t> refusedByLimit{0};
  // Refused while too much data waited for the local sockets (over the
  // receive budget, budget.h).
  std::atomic<std::uint64_t> refusedByBudget{0};

  void reset() {
    for (auto* f : {&bytesIn, &bytesOut, &refusedByLimit, &refusedByBudget}) {
      f->store(0, std::memory_order_relaxed);
    }
  }
};

}  // namespace drel::ssh
