// One session's edges against a real sshd and a control plane in the test
// process: closing during the back-off, a node that refuses the remote
// forward or the events command, answers that clear the session id, the
// last keepalive exchange of a graceful close, a local service that never
// accepts, a local dial that the tunnel abandons, and an event reader that
// blocks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"
#include "tests/support/loop.h"
#include "tests/support/private_net.h"
#include "tests/support/silent_dns.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::HTTPReply;
using test::HTTPRequest;
using test::jsonMember;
using test::publicConnect;
using test::Running;
using test::Stack;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

std::string ms(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST_F(SessionTest, CloseDuringTheBackOffEndsTheTunnelAtOnce) {
  test::TunnelStackOptions opts;
  // The first connect call is answered; every later one asks for 30 s.
  opts.script = [](const HTTPRequest&, int n) -> std::optional<HTTPReply> {
    if (n == 0) return std::nullopt;
    return test::reply(503, R"({"error":"maintenance"})", {{"Retry-After", "30"}});
  };
  auto stack = Stack::start(opts);
  ASSERT_TRUE(stack);
  EventLog log;
  test::Forwarding run(*stack, log, "127.0.0.1:9", stack->tuning());
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
  ASSERT_TRUE(log.waitFor("reconnecting", 2)) << "events:" << log.describe();
  const Event waiting = log.all().back();
  ASSERT_EQ(waiting.RetryIn, 30s) << "events:" << log.describe();

  const auto closed = Clock::now();
  run.close();
  const auto took = run.endedWithin(5s, closed);
  ASSERT_TRUE(took) << "the tunnel sat out its back-off after the close";
  EXPECT_LT(*took, 2s) << ms(*took);
  const Error err = run.result();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(log.types(),
            (std::vector<std::string>{"banner", "connected", "reconnecting", "reconnecting"}))
      << "nothing follows the reconnecting of the cut wait";
  EXPECT_EQ(stack->connectRequests().size(), 2u);
}

TEST_F(SessionTest, RefusedRemoteForwardIsRetriedAndNeverComesUp) {
  const struct {
    const char* what;
    std::function<void(test::SshdOptions&)> node;
  } cases[] = {
      {"AllowTcpForwarding no", [](test::SshdOptions& so) { so.allowTcpForwarding = "no"; }},
      {"PermitListen none", [](test::SshdOptions& so) { so.permitListen = "none"; }},
  };
  const std::string refused = "drel: remote forward: ssh: tcpip-forward request denied by peer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TunnelStackOptions opts;
    opts.node = c.node;
    auto stack = Stack::start(opts);
    ASSERT_TRUE(stack);
    EventLog log;
    Running run(*stack, log, "127.0.0.1:9", stack->tuning());
    ASSERT_TRUE(log.waitFor("reconnecting", 3)) << "events:" << log.describe();
    const Error err = run.stop();
    EXPECT_EQ(err.text(), "drel: context canceled (last attempt: " + refused + ")");
    EXPECT_TRUE(err.is(ErrCanceled()));
    EXPECT_EQ(log.count("connected"), 0) << "events:" << log.describe();
    EXPECT_EQ(log.count("banner"), 1);
    for (const auto& e : log.all()) {
      if (e.Type != EventType::Reconnecting) continue;
      EXPECT_EQ(e.Err.text(), refused);
      EXPECT_FALSE(IsPermanent(e.Err));
    }
    EXPECT_GE(stack->connectRequests().size(), 3u);
  }
}

TEST_F(SessionTest, AnswerWithoutSessionIdClearsTheStoredOne) {
  // An answer whose node cannot be dialled (its host key does not parse):
  // the session ends after taking the id, without any connection.
  const auto undialable = [](const std::string& idMember) {
    std::string body = R"({"address":"127.0.0.1:9","host_keys":[{"key":"not a key"}])";
    if (!idMember.empty()) body += "," + idMember;
    return test::reply(200, body + "}", {{"Content-Type", "application/json"}});
  };
  const struct {
    const char* what;
    std::string member;  // of the second answer
  } cases[] = {
      {"empty string", R"("tunnel_session_id":"")"},
      {"null", R"("tunnel_session_id":null)"},
      {"key left out", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TunnelStackOptions opts;
    // "s-1", then the case's empty id, then the stack's normal answer.
    opts.script = [&](const HTTPRequest&, int n) -> std::optional<HTTPReply> {
      if (n == 0) return undialable(R"("tunnel_session_id":"s-1")");
      if (n == 1) return undialable(c.member);
      return std::nullopt;
    };
    auto stack = Stack::start(opts);
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    EventLog log;
    Running run(*stack, log, echo->address(), stack->tuning());
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    for (const auto& e : log.all()) {
      if (e.Type != EventType::Reconnecting) continue;
      EXPECT_EQ(e.Err.text().rfind("drel: parse host key: ", 0), 0u) << e.Err.text();
    }
    const auto reqs = stack->connectRequests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(jsonMember(reqs[0].body, "tunnel_session_id"), R"("")");
    EXPECT_EQ(jsonMember(reqs[1].body, "tunnel_session_id"), R"("s-1")");
    EXPECT_EQ(jsonMember(reqs[2].body, "tunnel_session_id"), R"("")");
    EXPECT_FALSE(run.stop());
  }
}

// The open connection of a graceful close is cut once its wait is over
// (closeWait); the last keepalive exchange then ends the session, at the
// node's answer or after drainWait.
TEST_F(SessionTest, LastKeepaliveOfAGracefulCloseIsBoundedByTheDrainWait) {
  constexpr Duration kCloseWait = 200ms;
  constexpr Duration kDrain = 800ms;
  const struct {
    const char* what;
    bool stopNode;  // SIGSTOP the node's session processes before the cut
  } cases[] = {
      {"the node answers", false},
      {"the node has stopped", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack = Stack::start();
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    EventLog log;
    TunnelTuning tuning = stack->tuning();
    tuning.closeWait = kCloseWait;
    tuning.drainWait = kDrain;
    // Keepalive stays out of it: only the drain can end the session.
    tuning.keepAliveInterval = 60s;
    tuning.keepAliveTimeout = 120s;
    test::Forwarding run(*stack, log, echo->address(), tuning);
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    test::ConnPtr pub = publicConnect(stack->forwardAddress());
    ASSERT_TRUE(pub);
    ASSERT_EQ(test::echoedOn(*pub, "open"), "open");

    const auto closed = Clock::now();
    run.close();
    if (c.stopNode) {
      ASSERT_FALSE(stack->node().signalSessions(SIGSTOP));
    }
    const auto took = run.endedWithin(kCloseWait + kDrain + 4s, closed);
    if (c.stopNode) stack->node().signalSessions(SIGCONT);
    ASSERT_TRUE(took) << "the graceful close hung";
    if (c.stopNode) {
      EXPECT_GE(*took, kCloseWait + kDrain) << ms(*took) << ": it did not wait for the reply";
    } else {
      EXPECT_GE(*took, kCloseWait) << ms(*took) << ": the open connection was not waited for";
      EXPECT_LT(*took, kCloseWait + kDrain) << ms(*took) << ": the reply did not end the wait";
    }
    const Error err = run.result();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected"}));
    std::uint8_t b;
    EXPECT_FALSE(pub->read({&b, 1}).ok()) << "the cut connection still carries data";
  }
}

TEST_F(SessionTest, NodeRefusingTheEventsSessionLeavesTheTunnelServing) {
  test::TunnelStackOptions opts;
  // No session channel at all; forwarding is still allowed.
  opts.node = [](test::SshdOptions& so) { so.extraConfig.push_back("MaxSessions 0"); };
  auto stack = Stack::start(opts);
  ASSERT_TRUE(stack);
  ASSERT_FALSE(stack->sendEvent(R"({"type":"session_expiring","expires_in":300})"));
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  const TunnelTuning tuning = stack->tuning();
  Running run(*stack, log, echo->address(), tuning);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  // Traffic over several keepalive windows: the session stays up.
  const auto until = Clock::now() + tuning.keepAliveTimeout + 2 * tuning.keepAliveInterval;
  for (int i = 0; i < 50 && Clock::now() < until; ++i) {
    const std::string msg = "round " + std::to_string(i);
    ASSERT_EQ(test::echoed(stack->forwardAddress(), msg), msg) << "events:" << log.describe();
    std::this_thread::sleep_for(tuning.keepAliveInterval);
  }
  EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected"}))
      << "events:" << log.describe();
  EXPECT_EQ(stack->connectRequests().size(), 1u);
  EXPECT_FALSE(run.stop());
}

// A TCP listener on 127.0.0.1 that never accepts, with its queue full: a
// further connect gets no answer to its SYN.
class FullListener {
 public:
  // Null, with the reason as a test failure, when the queue cannot be
  // filled.
  static std::unique_ptr<FullListener> start() {
    std::unique_ptr<FullListener> l(new FullListener);
    l->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l->fd_ < 0 || ::bind(l->fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(l->fd_, 0) != 0 ||
        ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return nullptr;
    }
    l->addr_ = a;
    // Connect until one is left waiting.
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      l->fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0) continue;
      if (errno != EINPROGRESS) break;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return l;
    }
    ADD_FAILURE() << "the listen queue never filled";
    return nullptr;
  }
  ~FullListener() {
    for (const int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }

 private:
  FullListener() = default;
  int fd_ = -1;
  sockaddr_in addr_{};
  std::vector<int> fillers_;
};

TEST_F(SessionTest, LocalServiceThatNeverAcceptsTimesOutWithOneLocalError) {
  auto local = FullListener::start();
  ASSERT_TRUE(local);
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  EventLog log;
  TunnelTuning tuning = stack->tuning();
  tuning.localDialTimeout = 400ms;
  Running run(*stack, log, local->address(), tuning);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();

  test::ConnPtr pub = publicConnect(stack->forwardAddress());
  ASSERT_TRUE(pub);
  const auto connected = Clock::now();
  std::uint8_t b;
  const auto r = pub->read({&b, 1});
  const Duration dropped = Clock::now() - connected;
  EXPECT_FALSE(r.ok()) << "the public connection got a byte";
  EXPECT_GE(dropped, tuning.localDialTimeout) << ms(dropped);
  EXPECT_LT(dropped, tuning.localDialTimeout + 3s) << ms(dropped);
  ASSERT_TRUE(log.waitFor("local_error"));
  const Event ev = log.all().back();
  EXPECT_EQ(ev.Type, EventType::LocalError);
  EXPECT_EQ(ev.Err.text(), "dial tcp " + local->address() + ": i/o timeout");
  EXPECT_TRUE(ev.Err.is(errTimeout()));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected", "local_error"}))
      << "the tunnel stays up";
  EXPECT_FALSE(run.stop());
}

// A public connection whose local service is a name that the resolver
// never answers: the tunnel abandons the dial when its session ends (the
// node drops it) or when it is stopped. Neither is a failure of the local
// service.
TEST_F(SessionTest, AbandonedLocalDialIsNoLocalError) {
  // The network is the test's own: its name server can sit on 127.0.0.1.
  if (test::rerunInPrivateNetwork("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")) return;
  test::SilentDNS dns("127.0.0.1");
  ASSERT_EQ(dns.error(), "");
  const struct {
    const char* what;
    bool nodeDrops;  // else the tunnel is stopped
  } cases[] = {
      {"the node drops the connection", true},
      {"the tunnel is stopped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack = Stack::start();
    ASSERT_TRUE(stack);
    EventLog log;
    TunnelTuning tuning = stack->tuning();
    tuning.localDialTimeout = 30s;
    test::Forwarding run(*stack, log, "service.slow.invalid:8080", tuning);
    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    const int asked = dns.unanswered();
    test::ConnPtr pub = publicConnect(stack->forwardAddress());
    ASSERT_TRUE(pub);
    ASSERT_TRUE(test::eventually([&] { return dns.unanswered() > asked; }, 5s))
        << "the local service's name was never looked up";
    if (c.nodeDrops) {
      ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
      ASSERT_TRUE(log.waitFor("reconnected")) << "events:" << log.describe();
    } else {
      run.abort();
      ASSERT_TRUE(run.endedWithin(5s, Clock::now())) << "the stop waited for the dial";
      EXPECT_FALSE(run.result());
    }
    EXPECT_EQ(log.count("local_error"), 0) << "events:" << log.describe();
  }
}

// OnEvent runs on a thread of the tunnel's own: a callback that blocks
// (for up to 5 s here) holds up only the events behind it. Meanwhile the
// tunnel carries data, takes new connections and answers keepalives.
TEST_F(SessionTest, BlockedEventCallbackHoldsUpNoConnectionAndNoKeepalive) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  std::mutex m;
  std::condition_variable cv;
  bool blocked = false, released = false, returned = false;
  Options o = stack->options(log);
  o.OnEvent = [&, record = log.callback()](Event e) {
    const bool block = e.Type == EventType::Connected;
    record(std::move(e));
    if (!block) return;
    std::unique_lock<std::mutex> lk(m);
    blocked = true;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return released; });
    returned = true;
  };
  const TunnelTuning tuning = stack->tuning();
  Running run(*stack, log, echo->address(), tuning, o);
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard<std::mutex> lk(m);
      released = true;
      cv.notify_all();
    }
  } release{m, cv, released};
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return blocked; })) << "events:" << log.describe();
  }

  // Several keepalive windows long, while the callback blocks.
  test::ConnPtr kept = publicConnect(stack->forwardAddress());
  ASSERT_TRUE(kept);
  const auto until = Clock::now() + tuning.keepAliveTimeout + 2 * tuning.keepAliveInterval;
  for (int i = 0; i < 50 && Clock::now() < until; ++i) {
    const std::string msg = "round " + std::to_string(i);
    ASSERT_EQ(test::echoedOn(*kept, msg), msg);
    ASSERT_EQ(test::echoed(stack->forwardAddress(), "new " + msg), "new " + msg);
    std::this_thread::sleep_for(tuning.keepAliveInterval);
  }
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_FALSE(returned) << "the traffic went through only once the callback had returned";
    released = true;
    cv.notify_all();
  }
  EXPECT_FALSE(run.stop());
  EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected"}))
      << "the tunnel was lost meanwhile; events:" << log.describe();
}

}  // namespace
}  // namespace drel
