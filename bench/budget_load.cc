/*
 * Plays both ends of a stalled transfer inside one process. Accepted connections get a thread
 * each, parked on a condition variable until reading is allowed, while the clients all run on the
 * caller's thread through poll. Both ends work out a stream's bytes from its number and one shared
 * pattern, so the number is all a reader needs to check the rest. A run first fills until no byte
 * moves, then releases the readers and drains, and only the drain reconnects failed clients. The
 * service must exist before the run, since its constructor sizes the pattern.
 */
#include "bench/budget_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "bench/interrupt.h"
#include "bench/load.h"

namespace drel::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHead = 8;
constexpr std::size_t kOffsets = 64 * 1024;
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kAttempts = 3;

// The random bytes every stream is cut from; made once.
const std::vector<char>& pattern(std::size_t bytes) {
  static std::mutex mu;
  static std::vector<char> p;
  std::lock_guard lock(mu);
  // Growing moves the vector and invalidates pointers into it, so the largest size must be asked
  // for first; pattern(0) then just returns what is there. The fixed seed gives the same leading
  // bytes after a regrowth.
  if (p.size() < bytes + kOffsets) {
    std::mt19937_64 gen(20261216);
    p.resize(bytes + kOffsets);
    for (auto& c : p) c = static_cast<char>(gen());
  }
  return p;
}

std::size_t offsetOf(std::uint64_t n) {
  // Stream 1 starts at 4099 and stream 16 at 65584 - 65536 = 48. The result stays below kOffsets
  // for every n, so offset plus stream length fits the pattern.
  return static_cast<std::size_t>(n * 4099 % kOffsets);
}

// Stream n's bytes at [at, at + len) of the whole, the number included.
void streamBytes(std::uint64_t n, std::size_t at, std::size_t len, const char*& p,
                 std::size_t& avail, char (&head)[kHead]) {
  // Only the rest of the number is handed out here: at = 3 gives at most 5 bytes. They lie in the
  // caller's buffer, which must outlive p.
  if (at < kHead) {
    for (std::size_t i = 0; i < kHead; ++i) head[i] = static_cast<char>(n >> (8 * i));
    p = head + at;
    avail = std::min(len, kHead - at);
    return;
  }
  p = pattern(0).data() + offsetOf(n) + (at - kHead);
  avail = len;
}

}  // namespace

StallingService::StallingService(std::size_t bytes) : bytes_(bytes) {
  pattern(bytes_);
  fd_ = listenLoopback(512, &port_, "stalling service");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingService::~StallingService() {
  ::shutdown(fd_, SHUT_RDWR);
  // With the acceptor joined, conns_ can no longer grow and is walked below without a lock.
  acceptor_.join();
  ::close(fd_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  go_.notify_all();
  for (Conn& c : conns_) {
    ::shutdown(c.fd, SHUT_RDWR);
    // The shutdown ends a blocked read so that the join returns; closing waits for the join, or
    // the descriptor number could be reused under the reader.
    c.reader.join();
    ::close(c.fd);
  }
}

void StallingService::startReading() {
  {
    std::lock_guard lock(mu_);
    reading_ = true;
  }
  go_.notify_all();
}

std::set<std::uint64_t> StallingService::intact() const {
  std::lock_guard lock(mu_);
  return intact_;
}

void StallingService::acceptLoop() {
  // Bounded: every stream, every attempt, and then some.
  for (int i = 0; i < 4096; ++i) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // Once reading, a stalled tunnel must not hold a reader for ever.
    const timeval tv{kIoLimitSeconds, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Conn& conn = conns_.emplace_back();
    conn.fd = c;
    conn.reader = std::thread([this, c] { serve(c); });
  }
}

void StallingService::serve(int fd) {
  {
    std::unique_lock lock(mu_);
    go_.wait(lock, [&] { return reading_ || stopping_; });
    // Checked before reading_ matters, so a connection still parked at teardown is not counted as
    // damaged.
    if (stopping_) return;
  }
  if (!check(fd)) ++damaged_;
  // Closed here; the descriptor goes with the object.
  ::shutdown(fd, SHUT_RDWR);
}

bool StallingService::check(int fd) {
  char head[kHead];
  if (!readFull(fd, head, sizeof head)) return false;
  std::uint64_t n = 0;
  // Last byte first undoes the little-endian order: 02 01 00... gives 258. The cast keeps bytes
  // above 127 from sign-extending over the higher bits.
  for (std::size_t i = kHead; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(head[i]);
  const char* want = pattern(0).data() + offsetOf(n);
  std::vector<char> buf(kChunk);
  bool right = true;
  std::size_t got = 0;
  while (got < bytes_) {
    const ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), bytes_ - got));
    if (r <= 0) break;
    // After a mismatch the loop still reads to the end, so the client is not held up; right stays
    // false.
    right = right && std::memcmp(buf.data(), want + got, static_cast<std::size_t>(r)) == 0;
    got += static_cast<std::size_t>(r);
  }
  if (got < bytes_ || !right) return false;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a client that has its 'k' finds its number in
    // intact(). A stream sent twice counts once.
    intact_.insert(n);
  }
  const char ok = 'k';
  writeFull(fd, &ok, 1);
  // The client closes first.
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  return true;
}

namespace {

// A client's stream, sent on a non-blocking connection.
struct Sender {
  std::uint64_t n = 0;
  int fd = -1;
  std::size_t sent = 0;
  int attempts = 0;
  bool answered = false;
  bool failed = false;  // the connection ended before the answer
};

void closeFd(Sender& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void connectSender(Sender& s, int port) {
  ++s.attempts;
  // A retry starts over from the number, because the new connection knows nothing of the old one.
  s.sent = 0;
  s.failed = false;
  s.fd = dialLoopback(port);
  if (s.fd < 0) {
    s.failed = true;
    return;
  }
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
}

// Sends what the socket takes; true when a byte went.
bool pump(Sender& s, std::size_t total) {
  bool moved = false;
  char head[kHead];
  while (s.sent < total) {
    const char* p = nullptr;
    std::size_t avail = 0;
    streamBytes(s.n, s.sent, std::min(kChunk, total - s.sent), p, avail, head);
    const ssize_t w = ::send(s.fd, p, avail, MSG_NOSIGNAL);
    // A full socket is no failure; poll tells when to go on from s.sent.
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (w <= 0) {
      s.failed = true;
      break;
    }
    s.sent += static_cast<std::size_t>(w);
    moved = true;
  }
  return moved;
}

// Reads the answer, or learns that the connection ended without it.
void hearAnswer(Sender& s) {
  char c = 0;
  const ssize_t r = ::recv(s.fd, &c, 1, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (r == 1 && c == 'k') {
    s.answered = true;
  } else {
    s.failed = true;
  }
}

// One round of poll over the senders still at work; true when a byte went.
bool step(std::vector<Sender>& senders, std::size_t total) {
  std::vector<pollfd> fds;
  std::vector<Sender*> who;
  for (auto& s : senders) {
    if (s.answered || s.failed || s.fd < 0) continue;
    // POLLIN is watched during sending too, so that a connection ending mid-stream is noticed.
    // POLLOUT is dropped once all is sent, or poll would return at once each round.
    fds.push_back({s.fd, static_cast<short>(POLLIN | (s.sent < total ? POLLOUT : 0)), 0});
    who.push_back(&s);
  }
  if (fds.empty()) return false;
  if (::poll(fds.data(), fds.size(), 100) <= 0) return false;
  bool moved = false;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Sender& s = *who[i];
    // pump stands first, since moved || pump(...) would skip the remaining senders after the first
    // one that moved.
    if (fds[i].revents & POLLOUT) moved = pump(s, total) || moved;
    if (!s.failed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) hearAnswer(s);
    // For an answered stream this is the close that the service's check() waits for.
    if (s.failed || s.answered) closeFd(s);
  }
  return moved;
}

}  // namespace

BudgetFigures budgetRun(int publicPort, StallingService& service, const BudgetOptions& o,
                        const std::function<void()>& whileStalled) {
  BudgetFigures f;
  // o.bytes must equal the size the service was built with, or the service would find streams
  // short or leave their tail unread.
  const std::size_t total = kHead + o.bytes;
  std::vector<Sender> senders(static_cast<std::size_t>(o.connections));
  for (std::size_t i = 0; i < senders.size(); ++i) {
    senders[i].n = i;
    connectSender(senders[i], publicPort);
  }
  auto t0 = Clock::now();
  auto lastMove = t0;
  const auto quiet = std::chrono::milliseconds(o.quietMs);
  while (Clock::now() - t0 < std::chrono::seconds(o.fillLimitSeconds) &&
         Clock::now() - lastMove < quiet) {
    if (interrupted()) {
      f.interrupted = true;
      break;
    }
    // A byte from any one sender restarts the quiet period for all.
    if (step(senders, total)) lastMove = Clock::now();
  }
  for (const auto& s : senders) f.stalledMiB += static_cast<double>(s.sent) / (1 << 20);
  if (!f.interrupted) whileStalled();

  service.startReading();
  t0 = Clock::now();
  while (!f.interrupted && Clock::now() - t0 < std::chrono::seconds(o.drainLimitSeconds)) {
    if (interrupted()) {
      f.interrupted = true;
      break;
    }
    bool working = false;
    for (auto& s : senders) {
      // Streams that failed during the fill get their first retry here, once the service reads.
      if (s.failed && s.attempts < kAttempts) {
        closeFd(s);
        ++f.retried;
        connectSender(s, publicPort);
      }
      working = working || (!s.answered && !s.failed);
    }
    if (!working) break;
    step(senders, total);
  }
  if (std::all_of(senders.begin(), senders.end(), [](const Sender& s) { return s.answered; })) {
    f.drainSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  for (auto& s : senders) closeFd(s);
  return f;
}

}  // namespace drel::bench
