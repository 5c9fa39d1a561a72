#include "bench/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bench/load.h"

namespace drel::bench {

namespace {

constexpr std::size_t kRead = 64 * 1024;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Every chunk goes out as it is due: no wait for more.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connection without the drivers' I/O time limits: a tunnel's link may
// be idle for minutes between workloads. -1 on failure.
int dialTarget(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

}  // namespace

DelayRelay::DelayRelay(int targetPort, std::chrono::milliseconds rtt)
    : targetPort_(targetPort), half_(std::chrono::duration_cast<Clock::duration>(rtt) / 2) {
  fd_ = listenLoopback(16, &port_, "delaying relay");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
  for (Link& l : links_) {
    stop(l.ab);
    stop(l.ba);
    // Wakes a reader in read() and a writer in send().
    ::shutdown(l.a, SHUT_RDWR);
    ::shutdown(l.b, SHUT_RDWR);
    for (Direction* d : {&l.ab, &l.ba}) {
      d->reader.join();
      d->writer.join();
    }
    ::close(l.a);
    ::close(l.b);
  }
}

void DelayRelay::acceptLoop() {
  for (;;) {
    const int a = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int b =
        static_cast<int>(links_.size()) < kDelayConnections ? dialTarget(targetPort_) : -1;
    if (b < 0) {
      ::close(a);
      continue;
    }
    noDelay(a);
    Link& l = links_.emplace_back();
    l.a = a;
    l.b = b;
    l.ab.in = l.ba.out = a;
    l.ab.out = l.ba.in = b;
    for (Direction* d : {&l.ab, &l.ba}) {
      d->reader = std::thread([this, d] { read(*d); });
      d->writer = std::thread([this, d] { write(*d); });
    }
  }
}

void DelayRelay::read(Direction& d) const {
  for (;;) {
    std::vector<char> buf(kRead);
    const ssize_t n = ::read(d.in, buf.data(), buf.size());
    std::unique_lock lock(d.mu);
    if (n <= 0) {
      d.ended = true;
      d.changed.notify_all();
      return;
    }
    buf.resize(static_cast<std::size_t>(n));
    d.queue.push_back({Clock::now() + half_, std::move(buf)});
    d.queued += static_cast<std::size_t>(n);
    d.changed.notify_all();
    d.changed.wait(lock, [&] { return d.queued < kDelayBuffer || d.stopped; });
    if (d.stopped) return;
  }
}

void DelayRelay::write(Direction& d) const {
  for (;;) {
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return !d.queue.empty() || d.ended || d.stopped; });
    if (d.stopped) return;
    if (d.queue.empty()) {
      // Everything before the end went out: pass the end on.
      ::shutdown(d.out, SHUT_WR);
      return;
    }
    const Clock::time_point due = d.queue.front().due;
    if (d.changed.wait_until(lock, due, [&] { return d.stopped; })) return;
    // Only this thread takes chunks off the queue: the front stays.
    std::vector<char> bytes = std::move(d.queue.front().bytes);
    d.queue.pop_front();
    lock.unlock();
    if (!writeFull(d.out, bytes.data(), bytes.size())) {
      // The receiver is gone: nothing more goes this way, and the sender
      // learns it.
      ::shutdown(d.in, SHUT_RD);
      lock.lock();
      d.queue.clear();
      d.queued = 0;
      d.ended = true;
      d.changed.notify_all();
      return;
    }
    lock.lock();
    d.queued -= bytes.size();
    d.changed.notify_all();
  }
}

void DelayRelay::stop(Direction& d) {
  std::lock_guard lock(d.mu);
  d.stopped = true;
  d.changed.notify_all();
}

}  // namespace drel::bench
