// Dialling on the loop (sdk/base/net.h): what a dialled socket is, the
// error texts, the time limit and the scope. The servers are the test
// harness's blocking listeners.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

#include "sdk/base/net.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// Far above the 100 ms timeout and the 30 ms cancellation it is compared with, so a slow machine
// does not fail a test but a dial that ignores its limit does.
constexpr auto kBound = 2s;

// The span borrows the characters and must not outlive them; the callers here pass string
// literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One read may bring fewer bytes than asked for, so this loops until `n` have arrived. A failed
// read ends it early and the shorter string is returned, which then shows up as a mismatch in the
// caller.
std::string readAll(test::Conn& c, std::size_t n) {
  std::string out;
  std::uint8_t buf[256];
  while (out.size() < n) {
    // Never asks for more than is still missing: with n = 5 and 2 bytes read, the next read is
    // capped at 3.
    auto r = c.read({buf, std::min(sizeof buf, n - out.size())});
    if (!r.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

// The error of a dial, or "connected".
Awaitable<std::string> dialOutcome(std::string address, Duration timeout) {
  // `address` is a by-value parameter, so the coroutine frame owns the string while the dial is
  // suspended, even when the caller passed a temporary.
  auto s = co_await dialTcp(address, timeout);
  co_return s.ok() ? "connected" : s.error().text();
}

// The error of a dial; absent when it connected.
Awaitable<Error> dialError(std::string address, Duration timeout) {
  auto s = co_await dialTcp(address, timeout);
  co_return s.ok() ? Error{} : s.error();
}

Awaitable<std::string> dialUnixOutcome(std::string path) {
  auto s = co_await dialUnix(path, 1s);
  co_return s.ok() ? "connected" : s.error().text();
}

// A listener whose accept queue is full: the kernel leaves further
// connection attempts unanswered, so a connect waits until its caller
// gives up.
class Unanswered {
 public:
  // Binds to port 0 on loopback, lets the kernel pick the port, then fills the queue with
  // connections that nobody accepts. On any failure `full_` stays false and address() is empty,
  // which the tests assert on before dialling.
  Unanswered() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Connect until one attempt stays unanswered; that one is let go.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so that connect returns at once and the poll below decides, within 200 ms,
      // whether the attempt was answered.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{c, POLLOUT, 0};
      // Zero from poll means that nothing happened in 200 ms: the queue is full, and later dials
      // will hang in the same way.
      if (::poll(&p, 1, 200) == 0) {
        ::close(c);
        full_ = true;
        return;
      }
      // An answered attempt took a place in the queue; its descriptor is held until the destructor
      // closes it.
      fillers_.push_back(c);
    }
  }
  ~Unanswered() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns raw descriptors; a copy would close them a second time.
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

  // Empty when the queue could not be filled.
  std::string address() const { return full_ ? address_ : ""; }

 private:
  int fd_ = -1;
  std::string address_;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A host that contains colons must stand in brackets, or the port could not be told apart from it.
// Splitting strips the brackets and joining puts them back. An empty host is accepted, a missing
// port is not.
TEST(HostPort, SplitAndJoin) {
  auto a = splitHostPort("[::1]:8080");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, "::1");
  EXPECT_EQ(a->second, "8080");
  EXPECT_EQ(splitHostPort(":80")->first, "");
  EXPECT_FALSE(splitHostPort("localhost").ok());
  EXPECT_FALSE(splitHostPort("::1:80").ok());
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
}

// Carries the findings out of the coroutine so that the test body can check them: gtest's ASSERT
// macros use a plain `return`, which a coroutine cannot contain.
struct Exchange {
  std::string error;  // empty when everything went as planned
  NetAddr local, remote;
  int noDelay = -1;
};

// Client half of the exchange: sends "hello", expects exactly "world", then the end of the stream.
// It stops at the first step that fails and names that step in `error`.
Awaitable<Exchange> dialAndTalk(std::string address) {
  Exchange x;
  auto s = co_await dialTcp(address, 1s);
  if (!s.ok()) {
    x.error = s.error().text();
    co_return x;
  }
  x.local = localAddrOf(*s);
  x.remote = remoteAddrOf(*s);
  socklen_t len = sizeof x.noDelay;
  ::getsockopt(s->native_handle(), IPPROTO_TCP, TCP_NODELAY, &x.noDelay, &len);
  auto [we, wn] = co_await asio::async_write(*s, asio::buffer("hello", 5), asTuple);
  if (we) {
    x.error = "write: " + we.message();
    co_return x;
  }
  char buf[5];
  // async_read completes only when all 5 bytes are in or an error occurs; `rn` says how many
  // arrived, so a short answer can be quoted in the message.
  auto [re, rn] = co_await asio::async_read(*s, asio::buffer(buf), asTuple);
  if (re || std::string(buf, rn) != "world") {
    x.error = "read: " + re.message() + " after \"" + std::string(buf, rn) + "\"";
    co_return x;
  }
  // The server closes right after "world", so one more read must report eof; further data or
  // another error counts as a failure.
  auto [ee, en] = co_await s->async_read_some(asio::buffer(buf), asTuple);
  if (ee != asio::error::eof) x.error = "no end of stream: " + ee.message();
  co_return x;
}

TEST(Tcp, DialledSocketCarriesBytesBothWays) {
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string addr = (*l)->addr().address;
  std::string heard;
  std::string peer;
  std::thread server([&] {
    auto c = (*l)->accept();
    if (!c.ok()) return;
    peer = (**c).remoteAddr().address;
    heard = readAll(**c, 5);
    (**c).write(bytes("world"));
    (**c).close();
  });
  const Exchange x = test::runLoop(dialAndTalk(addr));
  // `heard` and `peer` are plain strings written by the server thread; the join must come before
  // they are read.
  server.join();
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(heard, "hello");
  EXPECT_EQ(x.remote.network, "tcp");
  EXPECT_EQ(x.remote.address, addr);
  // Each side's view is checked against the other: the client's local address is the one the
  // server saw as its peer.
  EXPECT_EQ(x.local.address, peer);
  EXPECT_NE(x.noDelay, 0) << "TCP_NODELAY is not set";
}

TEST(Tcp, NameLookupOfLocalhost) {
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string port = (*l)->addr().address.substr((*l)->addr().address.rfind(':') + 1);
  std::thread server([&] { (void)(*l)->accept(); });
  EXPECT_EQ(test::runLoop(dialOutcome("localhost:" + port, 1s)), "connected");
  server.join();
  auto eps = test::runLoop(lookup("localhost", port));
  ASSERT_TRUE(eps.ok()) << eps.error().text();
  ASSERT_FALSE(eps->empty());
  const sockaddr* sa = eps->front().data();
  // Must hold before the cast below, which reads the address as an IPv4 one. It also requires the
  // first result for localhost to be IPv4, the family the listener is bound to.
  ASSERT_EQ(sa->sa_family, AF_INET);
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(std::to_string(ntohs(in->sin_port)), port);
}

TEST(Tcp, ErrorTexts) {
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Copied while the listener is open; after the close the port refuses connections, which gives
  // the first case its error.
  const std::string closed = (*l)->addr().address;
  (*l)->close();  // nothing listens there now
  // The first address is well formed and fails in the connect step, so its text names that step.
  // The other three fail as addresses, and their texts repeat the address inside the message.
  const struct {
    std::string address, want;
  } cases[] = {
      {closed, "dial tcp " + closed + ": connect: Connection refused"},
      {"localhost", "dial tcp localhost: address localhost: missing port in address"},
      {"::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "dial tcp [::1:80: address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::runLoop(dialOutcome(c.address, 1s)), c.want) << c.address;
  }
}

TEST(Tcp, ConnectTimeout) {
  Unanswered silent;
  ASSERT_NE(silent.address(), "") << "could not fill a listener's accept queue";
  // Started after `silent` is built, because filling the queue includes a 200 ms poll that would
  // otherwise count as dial time.
  const auto t0 = Clock::now();
  const Error e = test::runLoop(dialError(silent.address(), 100ms));
  const auto elapsed = Clock::now() - t0;
  ASSERT_TRUE(e) << "connected to a full listener";
  EXPECT_EQ(e.text(), "dial tcp " + silent.address() + ": i/o timeout");
  EXPECT_TRUE(e.is(errTimeout()));
  // The lower bound shows that the dial waited for its limit instead of failing early, the upper
  // one that the limit did end it.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, kBound);
}

// Stores the error through a reference, so that it is still there when the dial loses the race in
// dialCancelledAfter. The timeout of 0s must not end the dial, or the error would be a timeout and
// not the cancellation.
Awaitable<void> recordDial(std::string address, Error& out) {
  out = co_await dialError(std::move(address), 0s);
}

// The dial loses a race: it is abandoned at once, with the cancellation.
Awaitable<Error> dialCancelledAfter(std::string address, Duration after) {
  // Stays in place if the dial never stores a result, so the test then fails with a telling text.
  Error e = Error::make("the dial was not cancelled");
  co_await (recordDial(std::move(address), e) || sleepFor(after));
  co_return e;
}

TEST(Tcp, CancellationDuringAConnect) {
  Unanswered silent;
  ASSERT_NE(silent.address(), "") << "could not fill a listener's accept queue";
  const auto t0 = Clock::now();
  const Error e = test::runLoop(dialCancelledAfter(silent.address(), 30ms));
  EXPECT_LT(Clock::now() - t0, kBound);
  EXPECT_EQ(e.text(), "dial tcp " + silent.address() + ": context canceled");
  EXPECT_TRUE(e.is(ErrCanceled()));
}

// The process id keeps parallel test runs apart, the tag keeps sockets within one run apart.
std::string socketPath(const std::string& tag) {
  return "/tmp/drel-test-" + std::to_string(::getpid()) + "-" + tag + ".sock";
}

// Returns the bytes read or a description of what went wrong, so the caller needs just one
// comparison. The buffer holds 2 bytes, the length of both servers' answers.
Awaitable<std::string> dialUnixAndRead(std::string path) {
  auto s = co_await dialUnix(path, 1s);
  if (!s.ok()) co_return s.error().text();
  const NetAddr remote = remoteAddrOf(*s);
  if (remote.network != "unix" || remote.address != path) {
    co_return "remote address " + remote.network + " " + remote.address;
  }
  char buf[2];
  auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf), asTuple);
  if (ec) co_return "read: " + ec.message();
  co_return std::string(buf, n);
}

TEST(Unix, DialAndMissingSocket) {
  const std::string path = socketPath("dial");
  ::unlink(path.c_str());
  auto l = test::listenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] {
    auto c = (*l)->accept();
    if (c.ok()) (**c).write(bytes("hi"));
  });
  EXPECT_EQ(test::runLoop(dialUnixAndRead(path)), "hi");
  server.join();
  (*l)->close();
  // The error is a missing file, not a refused connection: closing the listener has also removed
  // its socket file.
  EXPECT_EQ(test::runLoop(dialUnixOutcome(path)),
            "dial unix " + path + ": connect: No such file or directory");
}

// sun_path holds 108 bytes: a path of 107 fits without its NUL, one of 108
// must be refused rather than cut short.
TEST(Unix, PathLengthLimit) {
  std::string fits = socketPath("");
  // Pads the short path with 'x' up to the longest length that still leaves room for the NUL.
  fits.resize(sizeof(sockaddr_un{}.sun_path) - 1, 'x');
  ::unlink(fits.c_str());
  auto l = test::listenUnix(fits);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] {
    auto c = (*l)->accept();
    if (c.ok()) (**c).write(bytes("ok"));
  });
  EXPECT_EQ(test::runLoop(dialUnixAndRead(fits)), "ok");
  server.join();
  (*l)->close();

  const std::string tooLong = fits + "x";
  EXPECT_EQ(test::runLoop(dialUnixOutcome(tooLong)), "dial unix " + tooLong + ": path too long");
}

}  // namespace
}  // namespace drel
