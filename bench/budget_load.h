#pragma once
// The budget row's two ends: a local service that accepts connections and
// reads nothing until told, and many public clients that each send a
// known stream of bytes at once. While the service holds still, everything
// the clients send piles up on the way, in the tunnel among other places;
// once it reads, every stream must arrive whole and unchanged.
//
// Each stream is 8 bytes of its number (little-endian), then `bytes` bytes
// of a fixed random pattern from an offset that the number picks, so that
// a byte lost, repeated or moved shows. The service answers 'k' once a
// stream arrived whole and right; the client closes then.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace drel::bench {

class StallingService {
 public:
  // Listens on 127.0.0.1 at a free port for streams of `bytes` bytes each.
  explicit StallingService(std::size_t bytes);
  // Closes the listener and every connection and joins every thread.
  ~StallingService();
  StallingService(const StallingService&) = delete;
  StallingService& operator=(const StallingService&) = delete;

  int port() const { return port_; }
  // From now on every connection, held or new, is read.
  void startReading();
  // Streams that arrived whole and right, by number.
  std::set<std::uint64_t> intact() const;
  // Connections that ended short or carried wrong bytes: bytes the tunnel
  // took from a client and did not deliver as sent.
  int damaged() const { return damaged_; }

 private:
  struct Conn {
    int fd = -1;
    std::thread reader;
  };
  void acceptLoop();
  void serve(int fd);
  // Reads and checks one stream and answers it; false when it was short
  // or wrong.
  bool check(int fd);

  std::size_t bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::list<Conn> conns_;  // the acceptor's until it has ended
  mutable std::mutex mu_;
  std::condition_variable go_;
  bool reading_ = false;
  bool stopping_ = false;
  std::set<std::uint64_t> intact_;
  std::atomic<int> damaged_{0};
};

struct BudgetOptions {
  int connections = 100;
  std::size_t bytes = std::size_t{8} << 20;  // each
  int quietMs = 3000;                        // no byte sent for this long: the stall is complete
  int fillLimitSeconds = 60;
  int drainLimitSeconds = 120;
};

struct BudgetFigures {
  double stalledMiB = 0;     // what the clients had sent when the stall was complete
  double drainSeconds = -1;  // from the service's first read until the last answer; -1: not all
  int retried = 0;           // connections that ended before their answer and were sent again
  bool interrupted = false;
};

// Opens o.connections connections to the tunnel's public port and sends
// every stream while the service holds still; once nothing moves any more
// (or after o.fillLimitSeconds) calls `whileStalled`, then has the service
// read and sends on until every stream has its answer, sending each stream
// whose connection ended before its answer again, at most twice more.
BudgetFigures budgetRun(int publicPort, StallingService& service, const BudgetOptions& o,
                        const std::function<void()>& whileStalled);

}  // namespace drel::bench
