// Name lookups on the C library's resolver, in a network of the test's own
// (tests/support/private_net.h) where this file plays the name server: it
// keeps quiet until told to answer, so a lookup can be held in flight.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/base/net.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/private_net.h"
#include "tests/support/process.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// The resolver's own time limit is far above anything the tests wait for:
// a call that returns quickly did not wait for it.
const std::string kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
constexpr auto kBound = 2s;

// The name server at 127.0.0.1:53 of the private network. Until
// answerNoSuchName() it only counts the questions; from then on it answers
// every one, those already asked included, with "no such name".
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    bound_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool bound() const { return bound_; }
  int questions() {
    std::lock_guard<std::mutex> lk(mu_);
    return questions_;
  }
  // Waits until n questions have come in.
  bool waitQuestions(int n, Duration limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return questions_ >= n; });
  }
  void answerNoSuchName() { answering_ = true; }

 private:
  struct Question {
    std::vector<std::uint8_t> packet;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
  };

  void serve() {
    std::vector<Question> waiting;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        Question q;
        q.packet.resize(512);
        q.fromLen = sizeof q.from;
        const ssize_t n = ::recvfrom(fd_, q.packet.data(), q.packet.size(), 0,
                                     reinterpret_cast<sockaddr*>(&q.from), &q.fromLen);
        if (n > 12) {
          q.packet.resize(static_cast<std::size_t>(n));
          waiting.push_back(std::move(q));
          std::lock_guard<std::mutex> lk(mu_);
          ++questions_;
          changed_.notify_all();
        }
      }
      if (!answering_) continue;
      for (const Question& q : waiting) reply(q);
      waiting.clear();
    }
  }

  // The question back, marked as an answer with "no such name" (NXDOMAIN).
  void reply(const Question& q) {
    std::size_t end = 12;
    while (end < q.packet.size() && q.packet[end] != 0) end += q.packet[end] + 1u;
    end += 5;  // the root label, type and class
    if (end > q.packet.size()) return;
    std::vector<std::uint8_t> a(q.packet.begin(), q.packet.begin() + static_cast<long>(end));
    a[2] = static_cast<std::uint8_t>(0x80 | (a[2] & 0x79));  // QR, opcode, RD
    a[3] = 0x80 | 0x03;                                      // RA, NXDOMAIN
    std::fill(a.begin() + 6, a.begin() + 12, 0);             // no records follow
    ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), q.fromLen);
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  int questions_ = 0;
  std::thread thread_;
};

Awaitable<std::string> numericDials(std::string listening) {
  // Refused, or no route in this network: either way without a lookup.
  for (const std::string address : {"[::1]:1", "10.1.2.3:8080"}) {
    auto s = co_await dialTcp(address, 1s);
    if (s.ok()) co_return "dialled " + address;
    if (s.error().text().find("lookup") != std::string::npos) co_return s.error().text();
  }
  auto s = co_await dialTcp(listening, 1s);
  if (!s.ok()) co_return s.error().text();
  co_return "";
}

Awaitable<std::string> lookupOutcome(std::string host) {
  auto eps = co_await lookup(host, "80");
  co_return eps.ok() ? "found" : eps.error().text();
}

TEST(Lookup, NumericAddressesStartNoThread) {
  if (test::rerunInPrivateNetwork(kResolvConf)) return;
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const auto before = test::threadsOf(::getpid());
  EXPECT_EQ(test::runLoop(numericDials((*l)->addr().address)), "");
  EXPECT_EQ(test::newThreadsOf(::getpid(), before).size(), 0u)
      << "a numeric address started a thread";

  // The same count sees the thread of a lookup by name.
  NameServer dns;
  ASSERT_TRUE(dns.bound());
  test::LoopThread loop;
  const auto running = test::threadsOf(::getpid());
  auto named = loop.spawn(lookupOutcome("slow.drel.test"));
  ASSERT_TRUE(dns.waitQuestions(1, kBound)) << "the name server heard nothing";
  EXPECT_GE(test::newThreadsOf(::getpid(), running).size(), 1u)
      << "no thread seen for a lookup by name";
  dns.answerNoSuchName();
  EXPECT_EQ(test::await(named), "lookup slow.drel.test: Name or service not known");
}

Awaitable<std::size_t> lookupOrGiveUp(std::string host, Duration patience) {
  auto r = co_await (lookup(host, "80") || sleepFor(patience));
  co_return r.index();
}

// The C library finishes an abandoned lookup on its own; its answer comes
// back after the waiter and the whole loop are gone, and is dropped.
TEST(Lookup, AbandonedLookupReturnsAtOnce) {
  if (test::rerunInPrivateNetwork(kResolvConf)) return;
  NameServer dns;
  ASSERT_TRUE(dns.bound());
  const auto t0 = Clock::now();
  EXPECT_EQ(test::runLoop(lookupOrGiveUp("slow.drel.test", 50ms)), 1u) << "the lookup won";
  EXPECT_LT(Clock::now() - t0, kBound);
  ASSERT_TRUE(dns.waitQuestions(1, kBound)) << "the lookup never reached the name server";
  dns.answerNoSuchName();
  std::this_thread::sleep_for(100ms);  // the late answer arrives
  EXPECT_EQ(test::runLoop(lookupOutcome("other.drel.test")),
            "lookup other.drel.test: Name or service not known");
}

Awaitable<std::string> dialOutcome(std::string address, Duration timeout) {
  auto s = co_await dialTcp(address, timeout);
  co_return s.ok() ? "connected" : s.error().text();
}

Awaitable<void> recordDial(std::string address, std::string& out) {
  out = co_await dialOutcome(std::move(address), 0s);
}

// The dial, until `stop` is set; its outcome.
Awaitable<std::string> dialUntil(std::string address, Signal stop) {
  std::string out = "the dial was not abandoned";
  co_await (recordDial(std::move(address), out) || stop.wait());
  co_return out;
}

TEST(Lookup, DialsTimeLimitAndCancellationCoverTheLookup) {
  if (test::rerunInPrivateNetwork(kResolvConf)) return;
  NameServer dns;
  ASSERT_TRUE(dns.bound());
  const auto t0 = Clock::now();
  EXPECT_EQ(test::runLoop(dialOutcome("slow.drel.test:80", 100ms)),
            "dial tcp slow.drel.test:80: i/o timeout");
  const auto elapsed = Clock::now() - t0;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, kBound);

  test::LoopThread loop;
  Signal stop = loop.run([&] { return Signal(loop.executor()); });
  const int asked = dns.questions();
  auto outcome = loop.spawn(dialUntil("slow.drel.test:80", stop));
  ASSERT_TRUE(dns.waitQuestions(asked + 1, kBound)) << "the dial's lookup never started";
  loop.run([stop]() mutable { stop.set(); });
  EXPECT_EQ(test::await(outcome), "dial tcp slow.drel.test:80: context canceled");
  dns.answerNoSuchName();
}

TEST(Lookup, UnknownNameFailsWithTheResolversText) {
  if (test::rerunInPrivateNetwork(kResolvConf)) return;
  NameServer dns;
  ASSERT_TRUE(dns.bound());
  dns.answerNoSuchName();
  EXPECT_EQ(test::runLoop(dialOutcome("nosuch.drel.test:80", 10s)),
            "dial tcp nosuch.drel.test:80: lookup nosuch.drel.test: Name or service not known");
  EXPECT_TRUE(dns.waitQuestions(1, 0s));
}

}  // namespace
}  // namespace drel
