#pragma once
// What the fuzz targets share: reading the input as a sequence of choices
// and byte strings, and a socket pair whose far end the target plays.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sdk/base/net.h"

namespace drel::fuzz {

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  // The next byte; 0 once the input is used up.
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  // The next n bytes, or fewer when the input runs out.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, data_.size() - pos_);
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  // Everything that is left.
  std::span<const std::uint8_t> rest() {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A connected pair: a socket for the library on `ex`, and the far end's
// descriptor (non-blocking) for the target.
inline std::pair<Socket, int> socketPair(const Executor& ex) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  return {Socket(ex, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]), fds[1]};
}

// Reads and drops what the library wrote, so that it never blocks on us.
inline void drain(int fd) {
  std::uint8_t buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Writes as much of `data` as the socket takes now, draining our side
// while it is full; gives up after a bounded number of tries.
inline void writeAll(int fd, std::span<const std::uint8_t> data) {
  for (int i = 0; i < 1000 && !data.empty(); ++i) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
    } else {
      drain(fd);
      return;
    }
  }
}

// Runs ready handlers (draining our side between rounds) until nothing is
// left to run or a bound is reached. Returns whether the loop ran out of
// work.
inline bool runDraining(asio::io_context& io, int fd, int rounds = 200) {
  for (int i = 0; i < rounds; ++i) {
    drain(fd);
    io.restart();
    if (io.poll() == 0 && io.stopped()) return true;
  }
  return false;
}

}  // namespace drel::fuzz
