/*
 * Carries a benchmark's traffic over loopback TCP, with a threaded sink at one end and timed
 * client calls at the other. A client dials a port, writes a header whose first byte picks what
 * serve() does, and moves the bytes through readFull() and writeFull(). Sockets dialed or accepted
 * here go through limitIo(), so a stall shows up as a failed read or write. The bulk and request
 * drivers call die() on that, while dialLoopback(), openDownload() and requestWithin() return -1
 * and leave the choice to the caller.
 */
#include "bench/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace drel::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;

// Past the limit read() and send() return -1, which the helpers here treat like a broken
// connection. On Linux the send limit bounds connect() too, so it has to be set before dialing.
void limitIo(int fd) {
  const timeval tv{kIoLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Goes from the highest byte down to head[1]; head[0] is the kind. With head[1] = 0x2C, head[2] =
// 0x01 and the rest 0, the result is 300.
std::uint64_t countOf(const std::uint8_t* head) {
  std::uint64_t n = 0;
  for (int i = 8; i >= 1; --i) n = (n << 8) | head[i];
  return n;
}

// Shifting instead of copying memory keeps the order little-endian on any host.
void putCount(std::uint8_t* head, std::uint64_t n) {
  for (int i = 1; i <= 8; ++i) head[i] = static_cast<std::uint8_t>(n >> (8 * (i - 1)));
}

void serve(int fd) {
  std::uint8_t head[kReq];
  if (readFull(fd, head, sizeof head)) {
    if (head[0] == 'd') {
      const std::vector<char> buf(kChunk, 'y');
      for (std::uint64_t left = countOf(head); left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(buf.size(), left);
        if (!writeFull(fd, buf.data(), n)) break;
        left -= n;
      }
    } else if (head[0] == 'b') {
      std::uint64_t left = countOf(head);
      std::vector<char> buf(kChunk);
      while (left > 0) {
        const ssize_t r = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
        if (r <= 0) break;
        left -= static_cast<std::uint64_t>(r);
      }
      const char ok = 1;
      // A stream that broke off leaves `left` above 0, and the client then gets no byte that it
      // could take for success.
      if (left == 0) writeFull(fd, &ok, 1);
    } else {
      // Any first byte other than 'd' and 'b' lands here and gets its own header back.
      writeFull(fd, head, sizeof head);
    }
    // The client closes first.
    char c;
    // Ends at the client's close or at the receive limit. Closing earlier with bytes still unread
    // could reset the connection and cost the client the tail of its answer.
    while (::read(fd, &c, 1) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

namespace {
std::atomic<bool> throwing{false};
}  // namespace

void dieByThrowing() {
  throwing = true;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  // exit() does not run the destructors of locals further up the stack; the exception does, once
  // it is caught.
  if (throwing) throw Died{};
  std::exit(1);
}

int dialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  limitIo(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver n bytes in several pieces. End of stream, an error and a timeout all give
// false, without telling how much had arrived.
bool readFull(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the process.
    const ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int listenLoopback(int backlog, int* port, const std::string& what) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is 0, so bind() picks a free one and getsockname() then writes it into `a`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die(what + ": " + std::strerror(errno));
  }
  *port = ntohs(a.sin_port);
  return fd;
}

Sink::Sink() {
  fd_ = listenLoopback(128, &port_, "sink");
  acceptor_ = std::thread([fd = fd_] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two concern a single call or connection, so accepting goes on. Any other error
        // ends the thread, and that is also how the destructor stops it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      limitIo(c);
      // Detached and given nothing but its descriptor, so a connection can outlast the Sink
      // without touching it.
      std::thread(serve, c).detach();
    }
  });
}

Sink::~Sink() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes a blocked accept4() fail, which ends the loop. The close waits for the
  // join, as the descriptor's number could otherwise be reused while the thread still accepts on
  // it.
  acceptor_.join();
  ::close(fd_);
}

double bulkUpload(int port, std::uint64_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  // The clock starts after the buffer is filled, so the time holds no allocation.
  const auto t0 = Clock::now();
  const int fd = dialLoopback(port);
  if (fd < 0) die("bulk: connect");
  std::uint8_t head[kReq] = {'b'};
  putCount(head, bytes);
  if (!writeFull(fd, head, sizeof head)) die("bulk: write");
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes - sent);
    if (!writeFull(fd, buf.data(), n)) die("bulk: write");
    sent += n;
  }
  char ok = 0;
  // A finished send() only means that the kernel took the bytes. The sink answers after reading
  // the last one, so the time covers the whole way.
  if (!readFull(fd, &ok, 1)) die("bulk: no answer from the sink");
  const double s = since(t0);
  ::close(fd);
  return s;
}

int openDownload(int port, std::uint64_t bytes) {
  const int fd = dialLoopback(port);
  if (fd < 0) return -1;
  std::uint8_t head[kReq] = {'d'};
  putCount(head, bytes);
  if (!writeFull(fd, head, sizeof head)) {
    ::close(fd);
    return -1;
  }
  // Nothing has been read yet, and the sink may already be sending.
  return fd;
}

double bulkDownload(int port, std::uint64_t bytes) {
  std::vector<char> buf(kChunk);
  const auto t0 = Clock::now();
  const int fd = openDownload(port, bytes);
  if (fd < 0) die("download: connect or write");
  for (std::uint64_t left = bytes; left > 0;) {
    const ssize_t r = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
    if (r <= 0) die("download: the stream ended " + std::to_string(left) + " bytes early");
    left -= static_cast<std::uint64_t>(r);
  }
  const double s = since(t0);
  ::close(fd);
  return s;
}

std::vector<double> requestRuns(int port, int count) {
  std::uint8_t req[kReq], ans[kReq];
  std::memset(req, 'q', sizeof req);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const int fd = dialLoopback(port);
    if (fd < 0) die("request-answer: connect");
    if (!writeFull(fd, req, sizeof req) || !readFull(fd, ans, sizeof ans)) {
      die("request-answer: no answer on connection " + std::to_string(i));
    }
    ::close(fd);
    // Taken after the close, so that is part of the time too.
    out.push_back(since(t0));
  }
  return out;
}

double requestWithin(int port, double limitSeconds) {
  std::uint8_t req[kReq], ans[kReq];
  std::memset(req, 'q', sizeof req);
  const auto t0 = Clock::now();
  const auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
  const int fd = dialLoopback(port);
  if (fd < 0) return -1;
  std::size_t got = 0;
  bool ok = writeFull(fd, req, sizeof req);
  while (ok && got < sizeof ans) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and give
    // up before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    const ssize_t r = ::read(fd, ans + got, sizeof ans - got);
    // A closed connection also polls as readable. read() then returns 0, and the request counts as
    // unanswered.
    ok = r > 0;
    if (ok) got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return ok ? since(t0) : -1;
}

std::vector<int> openRequests(int port, int count) {
  std::uint8_t req[kReq], ans[kReq];
  std::memset(req, 'q', sizeof req);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = dialLoopback(port);
    if (fd < 0 || !writeFull(fd, req, sizeof req)) die("open connections: connect or request");
    fds.push_back(fd);
  }
  // An answer that comes early waits in its socket's buffer, so reading in the order of opening
  // loses nothing.
  for (const int fd : fds) {
    if (!readFull(fd, ans, sizeof ans)) die("open connections: no answer");
  }
  return fds;
}

}  // namespace drel::bench
