/*
 * Provides blocking connections and listeners on top of non-blocking TCP and Unix sockets. Each
 * operation tries its system call first and, if that would block, waits in waitReady(), which
 * watches the socket, a wake eventfd and a deadline together. close() sets an atomic flag and
 * signals the eventfd, so a call blocked on another thread returns; the descriptor itself stays
 * open until the object is destroyed. The dial and listen functions keep a new descriptor in an Fd
 * until setup has succeeded, then hand it to a SocketConn or SocketListener. copyStream() works on
 * the connection interface alone, and socketPair() joins such a connection to an Asio socket.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sdk/base/text.h"

namespace drel::test {

namespace {

// An owned file descriptor.
struct Fd {
  // Negative means that nothing is held, and the destructor then closes nothing.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over to the caller.
  int release() {
    const int raw = fd;
    fd = -1;
    return raw;
  }
};

std::string sysText(int err) {
  return std::strerror(err);
}

// Without a deadline the result is -1, which makes poll() wait forever; a deadline that has passed
// gives 0.
int pollTimeoutMs(const Deadline& d) {
  if (!d) return -1;
  const auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: 0.4 ms left becomes 1. Rounding down would give 0 and make waitReady() spin until
  // the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within an int. A longer deadline still holds, because waitReady()
  // loops and asks again.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits until fd is ready for `events`, the wake descriptor fires, or the
// deadline passes. Returns an absent error when fd is ready.
Error waitReady(int fd, short events, int wakeFd, const Deadline& deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(p, wakeFd >= 0 ? 2 : 1, pollTimeoutMs(deadline));
    if (n < 0) {
      // The next round computes the timeout afresh, so signals do not extend the wait.
      if (errno == EINTR) continue;
      return Error::make("poll: " + sysText(errno));
    }
    // Tested before the socket, so a close wins over data that is ready. Nobody reads the eventfd;
    // it stays readable and wakes every waiter, including later ones.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return errConnClosed();
    // Errors and hangups also count as ready. The caller repeats its system call or asks for
    // SO_ERROR, and gets the actual cause there.
    if (n > 0 && p[0].revents != 0) return {};
    // poll() can also return because of the cap in pollTimeoutMs(), so only the clock decides
    // whether time is up.
    if (deadline && Clock::now() >= *deadline) return errTimeout();
  }
}

NetAddr sockAddr(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return {"tcp", joinHostPort(host, std::to_string(ntohs(a->sin_port)))};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return {"tcp", joinHostPort(host, std::to_string(ntohs(a->sin6_port)))};
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    const auto off = offsetof(sockaddr_un, sun_path);
    std::string path;
    // The kernel's length bounds the search, since sun_path need not end in a NUL. An unnamed
    // socket has no path bytes at all and gives an empty path.
    if (len > off) path.assign(a->sun_path, ::strnlen(a->sun_path, len - off));
    return {"unix", path};
  }
  return {"unknown", ""};
}

NetAddr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddr(ss, len);
}

NetAddr remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddr(ss, len);
}

Deadline deadlineAfter(Duration timeout) {
  // Zero or a negative timeout means no limit, not one that has already expired.
  if (timeout <= Duration::zero()) return {};
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// The address of the Unix socket at `path`.
struct UnixAddr {
  sockaddr_un sa{};
  socklen_t len = 0;
  // Points into this object, which must therefore outlive the use of the pointer.
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&sa); }
};

Result<UnixAddr> unixAddr(std::string_view path) {
  UnixAddr a;
  a.sa.sun_family = AF_UNIX;
  // Refusing an equal size keeps one byte for the terminating NUL, which is there because `sa`
  // starts out zeroed. On Linux, with 108 bytes, the longest path is 107.
  if (path.size() >= sizeof a.sa.sun_path) return Error::make("path too long");
  std::memcpy(a.sa.sun_path, path.data(), path.size());
  // Counts the path without its NUL: "/tmp/s" gives 2 + 6 = 8 on Linux.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return a;
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Owns the descriptor, which must already be non-blocking: deadlines and close() take effect in
// waitReady(), and only a call that fails with EAGAIN gets there. One thread may read while
// another writes or closes.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, NetAddr local, NetAddr remote)
      : fd_(fd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        tcp_(local.network == "tcp"),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // recv() with no room returns 0, which would be taken for the end of the stream.
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (closed_.load()) return errConnClosed();
      // Tried before any look at the deadline, so data that has already arrived is returned even
      // after the deadline has passed.
      const ssize_t n = ::recv(fd_.fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        if (tcp_ && static_cast<std::size_t>(n) < kBulkRead) quickAck();
        return static_cast<std::size_t>(n);
      }
      // The shutdown in close() also makes recv() return 0; the flag tells our own close from the
      // peer's end of stream.
      if (n == 0) return closed_.load() ? errConnClosed() : errEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
      // The deadline is copied as the wait begins, so a newly set one counts from the next wait
      // on.
      if (Error e = waitReady(fd_.fd, POLLIN, wake_.fd, deadline(readDeadline_))) return e;
    }
  }

  Error write(std::span<const std::uint8_t> data) override {
    // send() may take only part of the data, and the loop goes on with the rest. After an error
    // some bytes may already be on their way, and the caller is not told how many.
    while (!data.empty()) {
      if (closed_.load()) return errConnClosed();
      const ssize_t n = ::send(fd_.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
      if (Error e = waitReady(fd_.fd, POLLOUT, wake_.fd, deadline(writeDeadline_))) return e;
    }
    return {};
  }

  Error close() override {
    // The exchange lets exactly one caller do the work. The flag is set before the wake, so a
    // woken thread that looks at it sees the connection closed. Closing the descriptor here
    // instead would let its number be reused under a thread still inside recv() or send().
    if (closed_.exchange(true)) return errConnClosed();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.fd, &one, sizeof one);
    ::shutdown(fd_.fd, SHUT_RDWR);
    return {};
  }

  Error closeWrite() override {
    // Ends only the sending side: the peer reads an end of stream, and its answer can still be
    // read here.
    if (::shutdown(fd_.fd, SHUT_WR) != 0) return opError("shutdown", errno);
    return {};
  }

  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }

  Error setDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(mu_);
    readDeadline_ = writeDeadline_ = t;
    return {};
  }
  Error setReadDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(mu_);
    readDeadline_ = t;
    return {};
  }
  Error setWriteDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(mu_);
    writeDeadline_ = t;
    return {};
  }

 private:
  // Acknowledge what arrived at once. A peer that leaves Nagle's algorithm
  // on holds its next small segment until our acknowledgement, and a
  // delayed one costs a request and its answer up to 40 ms each. Linux
  // falls back to delayed acknowledgements by itself, so this is renewed
  // after every short read. A bulk stream, whose reads come back large,
  // is acknowledged often enough without: there it would only cost a
  // system call and an extra acknowledgement per read.
  static constexpr std::size_t kBulkRead = 16 * 1024;
  void quickAck() {
    int one = 1;
    ::setsockopt(fd_.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  Deadline deadline(const Deadline& d) {
    // The argument is a reference to a member, so the value is read only here, under the lock that
    // the setters take.
    std::lock_guard<std::mutex> lk(mu_);
    return d;
  }
  Error opError(const char* op, int err) const {
    return Error::make(format("%s %s %s->%s: %s",
                              {op, local_.network, local_.address, remote_.address, sysText(err)}));
  }

  Fd fd_;
  Fd wake_;
  // Must stay declared before local_: members are initialised in this order, and the constructor
  // reads local.network before it moves `local` away.
  const bool tcp_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  NetAddr local_;
  NetAddr remote_;
};

// Connects fd to addr, giving up at the deadline or when the wake
// descriptor fires.
Error connectFd(int fd, const sockaddr* sa, socklen_t len, int wakeFd, const Deadline& deadline) {
  if (::connect(fd, sa, len) == 0) return {};
  // In both cases the kernel carries on with the connection in the background, so the code waits
  // for the outcome instead of calling connect() again.
  if (errno != EINPROGRESS && errno != EINTR) return Error::make("connect: " + sysText(errno));
  if (Error e = waitReady(fd, POLLOUT, wakeFd, deadline)) return e;
  // Writable only means that the attempt is over. SO_ERROR holds the result: 0 when connected,
  // else an error such as ECONNREFUSED.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return Error::make("connect: " + sysText(soerr));
  return {};
}

// Owns a bound, listening, non-blocking descriptor. Its address is read back from the socket, so a
// listener asked for port 0 reports the port it really got.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string unlinkPath)
      : fd_(fd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        addr_(localOf(fd)),
        unlinkPath_(std::move(unlinkPath)) {}
  ~SocketListener() override { close(); }

  Result<ConnPtr> accept() override {
    for (;;) {
      if (closed_.load()) return errConnClosed();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Linux does not pass the listener's non-blocking mode on to accepted sockets, so the flag
      // is given here; SocketConn depends on it.
      const int c =
          ::accept4(fd_.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        if (ss.ss_family != AF_UNIX) setNoDelay(c);
        NetAddr remote = sockAddr(ss, len);
        if (ss.ss_family == AF_UNIX) remote = {"unix", ""};
        return ConnPtr(std::make_shared<SocketConn>(c, localOf(c), remote));
      }
      // ECONNABORTED means that one client gave up while it was queued; the listener itself is
      // still good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::make("accept " + addr_.address + ": " + sysText(errno));
      }
      // There is no deadline here, so a wait for a client that never comes ends through close().
      if (Error e = waitReady(fd_.fd, POLLIN, wake_.fd, std::nullopt)) return e;
    }
  }

  Error close() override {
    if (closed_.exchange(true)) return errConnClosed();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.fd, &one, sizeof one);
    // Stop listening now, not when the object goes: connections that
    // arrive later are refused instead of waiting in the backlog.
    ::shutdown(fd_.fd, SHUT_RDWR);
    // Reached once, thanks to the flag above. The destructor's later close() therefore cannot
    // remove a socket file that someone else has since created at the same path.
    if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
    return {};
  }

  NetAddr addr() const override { return addr_; }

 private:
  Fd fd_;
  Fd wake_;
  std::atomic<bool> closed_{false};
  NetAddr addr_;
  std::string unlinkPath_;
};

Result<addrinfo*> resolve(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  // A null host means the wildcard address with AI_PASSIVE and loopback without it. On success the
  // caller must release the list with freeaddrinfo().
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error::make("lookup " + host + ": " + ::gai_strerror(rc));
  return res;
}

// Binds and listens; the listener takes the descriptor, and removes
// `unlinkPath` (if any) when it closes.
Result<std::unique_ptr<Listener>> listenOn(Fd& fd, const sockaddr* sa, socklen_t len,
                                           const std::string& prefix, std::string unlinkPath) {
  // Until release() below, the descriptor still belongs to the caller's Fd, which closes it when
  // either call fails.
  if (::bind(fd.fd, sa, len) != 0) return Error::make(prefix + "bind: " + sysText(errno));
  if (::listen(fd.fd, 1024) != 0) return Error::make(prefix + "listen: " + sysText(errno));
  return std::unique_ptr<Listener>(
      std::make_unique<SocketListener>(fd.release(), std::move(unlinkPath)));
}

}  // namespace

Result<ConnPtr> dialTcp(std::string_view address, Duration timeout) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto hp = splitHostPort(address);
  if (!hp.ok()) return Error::wrap(prefix + hp.error().text(), hp.error());

  // Set once, before the lookup, so all addresses share the one time limit. The lookup uses up
  // part of it but is not interrupted by it.
  const Deadline deadline = deadlineAfter(timeout);
  // An address like ":80" dials localhost.
  auto res = resolve(hp->first.empty() ? "localhost" : hp->first, hp->second, 0);
  if (!res.ok()) return Error::wrap(prefix + res.error().text(), res.error());
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(*res, ::freeaddrinfo);

  Error last = Error::make("no addresses");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Each round has its own Fd, so the socket of a failed attempt is closed before the next
    // address is tried.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.fd < 0) {
      last = Error::make("socket: " + sysText(errno));
      continue;
    }
    Error e = connectFd(fd.fd, ai->ai_addr, ai->ai_addrlen, -1, deadline);
    if (!e) {
      setNoDelay(fd.fd);
      // Taken out first: the evaluation order of function arguments is not fixed, and release()
      // leaves -1 behind for any later use of fd.fd.
      const int raw = fd.release();
      return ConnPtr(std::make_shared<SocketConn>(raw, localOf(raw), remoteOf(raw)));
    }
    last = e;
    // The time limit is shared, so the remaining addresses would have no time left.
    if (e.is(errTimeout())) break;
  }
  return Error::wrap(prefix + last.text(), last);
}

Result<ConnPtr> dialUnix(std::string_view path, Duration timeout) {
  const std::string prefix = "dial unix " + std::string(path) + ": ";
  auto addr = unixAddr(path);
  if (!addr.ok()) return Error::make(prefix + addr.error().text());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Error::make(prefix + "socket: " + sysText(errno));
  if (Error e = connectFd(fd.fd, addr->get(), addr->len, -1, deadlineAfter(timeout))) {
    return Error::wrap(prefix + e.text(), e);
  }
  return ConnPtr(std::make_shared<SocketConn>(fd.release(), NetAddr{"unix", ""},
                                              NetAddr{"unix", std::string(path)}));
}

Result<std::unique_ptr<Listener>> listenTcp(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = splitHostPort(address);
  if (!hp.ok()) return Error::wrap(prefix + hp.error().text(), hp.error());
  auto res = resolve(hp->first, hp->second, AI_PASSIVE);
  if (!res.ok()) return Error::wrap(prefix + res.error().text(), res.error());
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(*res, ::freeaddrinfo);
  // Only the first address found is used, so a name with both IPv4 and IPv6 addresses is listened
  // on at one of them.
  const addrinfo* ai = list.get();
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.fd < 0) return Error::make(prefix + "socket: " + sysText(errno));
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return listenOn(fd, ai->ai_addr, ai->ai_addrlen, prefix, "");
}

Result<std::unique_ptr<Listener>> listenUnix(std::string_view path) {
  const std::string prefix = "listen unix " + std::string(path) + ": ";
  auto addr = unixAddr(path);
  if (!addr.ok()) return Error::make(prefix + addr.error().text());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Error::make(prefix + "socket: " + sysText(errno));
  // The path is passed a second time for removal on close. A file that already exists there makes
  // bind() fail and is left alone.
  return listenOn(fd, addr->get(), addr->len, prefix, std::string(path));
}

// Copies until src ends, which is not reported as an error. Neither connection is closed, so
// passing the end of stream on to dst is up to the caller.
CopyResult copyStream(Conn& dst, Conn& src) {
  // Large enough to move a full SSH packet or socket buffer per call.
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBuf]);
  CopyResult r;
  for (;;) {
    auto n = src.read({buf.get(), kBuf});
    if (!n.ok()) {
      if (!n.error().is(errEOF())) r.err = n.error();
      return r;
    }
    if (Error e = dst.write({buf.get(), *n})) {
      r.err = e;
      return r;
    }
    // Counted only after the whole chunk is written; a chunk whose write fails adds nothing, even
    // if part of it went out.
    r.bytes += *n;
  }
}

std::pair<Socket, ConnPtr> socketPair(const Executor& ex) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  Socket loopEnd(ex, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  // SocketConn needs a non-blocking descriptor, as a blocking recv() would ignore its deadlines.
  // The existing flags are read first so that F_SETFL keeps them.
  const int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  ConnPtr testEnd =
      std::make_shared<SocketConn>(fds[1], NetAddr{"unix", "test"}, NetAddr{"unix", "loop"});
  return {std::move(loopEnd), std::move(testEnd)};
}

}  // namespace drel::test
