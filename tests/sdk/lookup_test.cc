// Reaching the node by name: the lookup counts against the node dial's time
// limit, is abandoned the moment the session's scope ends, and a name that
// does not exist fails with the resolver's answer.
//
// The names are looked up in earnest, on loopback only: each case runs in a
// child process (a death test) with a mount namespace of its own, whose
// /etc/resolv.conf names a DNS server of the test's. That server answers
// "no such name" for names under "nxdomain.invalid" and never answers the
// others, so a lookup of them blocks the way a lost resolver would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sdk/node_link.h"
#include "tests/support/loop.h"
#include "tests/support/tempdir.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A DNS server on UDP port 53 of a loopback address: "no such name" for
// every name with a label "nxdomain", no answer at all for the others.
class SilentDNS {
 public:
  explicit SilentDNS(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      error_ = sysError("bind udp " + address + ":53");
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDNS() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }
  // Queries it did not answer.
  int unanswered() const { return unanswered_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // The question's name, label by label, and where the question ends.
      std::size_t at = 12;
      bool nxdomain = false;
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        const std::size_t label = q[at];
        nxdomain |= std::string_view(reinterpret_cast<char*>(q + at + 1), label) == "nxdomain";
        at += label + 1;
      }
      const std::size_t end = at + 5;  // the root label, type and class
      if (end > static_cast<std::size_t>(n)) continue;
      if (!nxdomain) {
        ++unanswered_;
        continue;
      }
      q[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));  // a response; recursion as asked
      q[3] = 0x83;                                             // recursion available; NXDOMAIN
      std::memset(q + 6, 0, 6);                                // no answer records
      ::sendto(fd_, q, end, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> unanswered_{0};
};

// Points this process's resolver at `server` for good: a private mount
// namespace in which /etc/resolv.conf is a file of ours. Only for a child
// process of its own.
std::string usePrivateResolver(const std::string& server) {
  if (::unshare(CLONE_NEWNS) != 0) return sysError("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sysError("make the mounts private");
  }
  auto dir = test::TempDir::create("drel-resolver");
  if (!dir.ok()) return dir.error().text();
  const std::string conf = dir->file("resolv.conf");
  // One try, and a long one: an unanswered lookup stays blocked.
  if (Error e = test::writeFile(conf, "nameserver " + server + "\noptions timeout:30 attempts:1\n",
                                0644)) {
    return e.text();
  }
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return sysError("bind " + conf + " over /etc/resolv.conf");
  }
  return {};
}

Awaitable<Error> dialNode(Scope scope, std::string address, TunnelTuning tuning) {
  connectResponse answer;
  answer.Address = std::move(address);
  auto t = co_await dial(scope, answer, tuning);
  if (t.ok()) co_return Error::make("the dial succeeded");
  co_return t.error();
}

struct Case {
  const char* what;
  std::string address;
  Duration dialLimit;
  Duration cancelAfter;                                           // zero: the scope is not ended
  std::function<std::string(const Error&, Duration took)> check;  // empty when as expected
};

// Runs the cases in this process with the private resolver; what went
// wrong, one line each.
std::string lookupCases(const Case* cases, std::size_t count) {
  const int pid = ::getpid();
  const std::string server =
      "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid % 250 + 2);
  if (std::string e = usePrivateResolver(server); !e.empty()) return e;
  SilentDNS dns(server);
  if (!dns.error().empty()) return dns.error();
  std::string failures;
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    TunnelTuning tuning;
    tuning.nodeDialTimeout = c.dialLimit;
    auto [scope, cancel] = Scope::root().withCancel();
    std::thread canceller;
    if (c.cancelAfter > Duration::zero()) {
      canceller = std::thread([cancel = cancel, after = c.cancelAfter] {
        std::this_thread::sleep_for(after);
        cancel();
      });
    }
    const auto start = Clock::now();
    const Error err = test::runLoop(dialNode(scope, c.address, tuning));
    const Duration took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    if (std::string f = c.check(err, took); !f.empty()) {
      failures += std::string(c.what) + ": " + f + "\n";
    }
  }
  if (dns.unanswered() == 0) failures += "the blocking lookups never reached the test's server\n";
  return failures;
}

TEST(NodeLookup, BoundedByTheDialLimitAbandonedWithTheScope) {
  ASSERT_EQ(::geteuid(), 0u) << "this test makes a mount namespace: run it as root";
  const Case cases[] = {
      {"a name that does not exist", "node.nxdomain.invalid:22", 10s, Duration::zero(),
       [](const Error& err, Duration took) -> std::string {
         const std::string want =
             "dial tcp node.nxdomain.invalid:22: lookup node.nxdomain.invalid: Name or service "
             "not known";
         if (err.text() != want) return "error \"" + err.text() + "\", want \"" + want + "\"";
         if (took > 2s) return "took " + std::to_string(took.count() / 1000000) + " ms";
         return {};
       }},
      {"a lookup that never ends, within the dial limit", "node.blocked.invalid:22", 300ms,
       Duration::zero(),
       [](const Error& err, Duration took) -> std::string {
         if (err.text() != "dial tcp node.blocked.invalid:22: i/o timeout" ||
             !err.hasKind(ErrKind::timeout)) {
           return "error \"" + err.text() + "\", want the dial's time-out";
         }
         if (took < 300ms || took > 2s) {
           return "took " + std::to_string(took.count() / 1000000) + " ms for a 300 ms limit";
         }
         return {};
       }},
      {"a lookup that never ends, when the scope ends", "node.blocked.invalid:22", 10s, 100ms,
       [](const Error& err, Duration took) -> std::string {
         if (!err.is(errCanceled())) return "error \"" + err.text() + "\", want the cancellation";
         if (took > 2s) {
           return "took " + std::to_string(took.count() / 1000000) +
                  " ms: the scope's end did not abandon the lookup";
         }
         return {};
       }},
  };
  // The child runs this test afresh in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = lookupCases(cases, std::size(cases));
        std::fputs(failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drel
