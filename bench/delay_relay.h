#pragma once
// A long link on loopback: a TCP relay of the benchmark's own, on
// 127.0.0.1, in front of a target port (the node's sshd). Every chunk it
// reads, in either direction, is written on half a round trip later. It
// reads as fast as the sender sends and holds up to kDelayBuffer bytes a
// direction, far more than a round trip's worth at loopback rates, so
// that the delay and the two ends' own windows are all that limit the
// rate, as on a long, wide link.
//
// A thread reads and another writes each direction of each connection: a
// tunnel opens one connection to its node, and a few more when it
// reconnects; more than kDelayConnections are refused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace drel::bench {

inline constexpr std::size_t kDelayBuffer = std::size_t{64} << 20;
inline constexpr int kDelayConnections = 16;

class DelayRelay {
 public:
  // Listens on 127.0.0.1 at a free port and relays every connection to
  // 127.0.0.1:targetPort with `rtt` of round trip. Ends the benchmark when
  // it cannot listen.
  DelayRelay(int targetPort, std::chrono::milliseconds rtt);
  // Closes the listener and every connection and joins every thread.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
  };
  // One direction: from `in` to `out`, through the queue.
  struct Direction {
    int in = -1;
    int out = -1;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool ended = false;    // the reader saw the end (or an error) of `in`
    bool stopped = false;  // the relay is going away
    std::thread reader;
    std::thread writer;
  };
  struct Link {
    int a = -1;  // accepted
    int b = -1;  // to the target
    Direction ab;
    Direction ba;
  };

  void acceptLoop();
  void read(Direction& d) const;
  void write(Direction& d) const;
  static void stop(Direction& d);

  int targetPort_;
  Clock::duration half_;
  int fd_ = -1;
  int port_ = 0;
  std::list<Link> links_;  // touched by the acceptor, then by the destructor once it has ended
  std::thread acceptor_;
};

}  // namespace drel::bench
