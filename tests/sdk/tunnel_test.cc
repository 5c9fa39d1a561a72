// The tunnel end to end against a real sshd and a control plane in the
// test process: start-up, reconnects, terminations, failures of the
// control plane and of the local service, graceful close.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/system_executor.hpp>
#include <functional>
#include <future>
#include <thread>

#include "sdk/node_link.h"
#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::echoed;
using test::EchoService;
using test::EchoTunnel;
using test::EventLog;
using test::HTTPReply;
using test::HTTPRequest;
using test::jsonMember;
using test::publicConnect;
using test::readN;
using test::Running;
using test::Stack;

// The span borrows the string's storage, so the string must outlive every use of it. A temporary
// made in the call itself, as in `c->write(bytes("request"))`, lives until that write has
// returned.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stack options whose control plane answers every connect call with `r`.
test::TunnelStackOptions answeringAlways(HTTPReply r) {
  test::TunnelStackOptions opts;
  // The reply is captured by value because the script runs long after this function has returned.
  // The call number is ignored, so a retry gets the same answer as the first attempt.
  opts.script = [r](const HTTPRequest&, int) { return std::optional<HTTPReply>(r); };
  return opts;
}

// What a tunnel fails with at start-up; one that comes up instead is a
// failure of its own, and is ended.
Awaitable<Error> startUpError(Options o, TunnelTuning tuning) {
  // The caller's handler is taken out before the wrapper below replaces it. It may be empty, hence
  // the check before it is called.
  std::function<void(Event)> record = std::move(o.OnEvent);
  // Shared, since the handler moves into forward with the options while this coroutine still needs
  // to read the flag afterwards.
  auto up = std::make_shared<bool>(false);
  o.OnEvent = [record, up](Event e) {
    if (e.Type == EventType::Connected) *up = true;
    // The type has to be read before this line, which moves the event away.
    if (record) record(std::move(e));
  };
  Error e = co_await forward("127.0.0.1:9", std::move(o), std::move(tuning));
  // Without this check a tunnel that came up and ended later would pass its final result off as a
  // start-up failure.
  if (*up) co_return Error::make("the tunnel came up");
  co_return e;
}

// GoogleTest builds a new fixture for each test, so the thread count is taken afresh each time.
// TearDown compares against it after the test body's locals, and with them its stack and tunnel,
// have been destroyed.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so no test goes on to start sshd without root.
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
    // Futures of the tests' loop threads complete through Asio's system
    // executor, whose threads then live as long as the process: started
    // first, they are counted with the test's own.
    [[maybe_unused]] asio::system_context& system =
        asio::query(asio::system_executor(), asio::execution::context);
    // Counted last, once the system executor's threads exist. Counted earlier, those threads would
    // look like leftovers in TearDown.
    threadsBefore_ = test::threadIds().size();
  }
  void TearDown() override {
    // Nothing of the tunnel is left running once it has ended: the test's
    // servers are gone, and so is every thread beside the test's own.
    const bool back =
        test::eventually([&] { return test::threadIds().size() <= threadsBefore_; }, 10s);
    // Fewer threads than before are accepted too; just a surplus that lasts the whole ten seconds
    // fails the test.
    EXPECT_TRUE(back) << test::threadIds().size() << " threads still alive, " << threadsBefore_
                      << " before";
  }
  std::size_t threadsBefore_ = 0;
};

TEST_F(TunnelTest, ForwardCarriesTrafficAndSendsTheConnectRequest) {
  // The events are compared below without a wait, which relies on start returning after
  // "connected" has been logged.
  auto tunnel = EchoTunnel::start();
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  EXPECT_EQ(log.types(), (std::vector<std::string>{"banner", "connected"}));
  EXPECT_EQ(log.all()[0].Message, "Welcome to the test node");
  EXPECT_EQ(log.all()[1].URL, "https://demo.drel.test");

  for (int i = 0; i < 3; ++i) {
    const std::string msg = "hello through the tunnel " + std::to_string(i);
    ASSERT_EQ(echoed(stack->forwardAddress(), msg), msg);
  }

  // Read after the traffic, so a count of one also shows that carrying data causes no further
  // connect call.
  const auto reqs = stack->connectRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/connect");
  EXPECT_EQ(reqs[0].header("User-Agent"), "drel-test/1");
  // The body is compared as text, so the order of the members counts as well as their values. The
  // architecture depends on the machine and is therefore copied from the request itself: its place
  // is checked, its value is not.
  EXPECT_EQ(reqs[0].body,
            "{\"client_version\":2,\"client_name\":\"drel-test/1\",\"sdk_version\":\"0.1.1\","
            "\"forwards_to\":\"" +
                echo->address() +
                "\",\"protocol\":\"http\",\"location\":\"\",\"subdomain\":\"\",\"domain\":\"\","
                "\"token\":\"test-api-key-0123\",\"os\":\"linux\",\"arch\":" +
                jsonMember(reqs[0].body, "arch") +
                ",\"port_or_alias\":\"\",\"tunnel_session_id\":\"\",\"proxy_protocol\":0}");
  // Stopping a tunnel that has been up counts as success and gives an empty error.
  // RetryAfterIsCapped shows the other outcome, for a tunnel that never came up.
  EXPECT_FALSE(run->stop());
}

TEST_F(TunnelTest, UnixSocketService) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  // The process id keeps test runs at the same time apart. The path is unlinked first because
  // binding a Unix socket fails when the file already exists.
  const std::string path = "/tmp/drel-echo-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto echo = EchoService::unix(path);
  ASSERT_TRUE(echo);
  EventLog log;
  Running run(*stack, log, "unix://" + path, stack->tuning());
  ASSERT_TRUE(log.waitFor("connected"));
  ASSERT_EQ(echoed(stack->forwardAddress(), "over a unix socket"), "over a unix socket");
  EXPECT_FALSE(run.stop());
  ::unlink(path.c_str());
}

TEST_F(TunnelTest, KilledNodeReconnectsAndResumesTheSession) {
  auto tunnel = EchoTunnel::start();
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  // Remembered before the kill, so that waitForwardAfter below can tell the new forward from the
  // one that died.
  const std::string first = stack->forwardAddress();
  ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
  ASSERT_TRUE(log.waitFor("reconnected"));
  EXPECT_EQ(log.types(),
            (std::vector<std::string>{"banner", "connected", "reconnecting", "reconnected"}));
  EXPECT_EQ(log.all()[3].URL, "https://demo.drel.test");
  const auto reqs = stack->connectRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(jsonMember(reqs[0].body, "tunnel_session_id"), "\"\"");
  // jsonMember returns the raw JSON, quotes included. The first call has an empty session id,
  // while the second names the session to be resumed.
  EXPECT_EQ(jsonMember(reqs[1].body, "tunnel_session_id"), "\"tsid-local-1\"");

  // The new forward carries traffic.
  ASSERT_EQ(echoed(stack->waitForwardAfter(first), "again"), "again");
  EXPECT_FALSE(run->stop());
}

TEST_F(TunnelTest, StoppedNodeEndsInKeepaliveTimeout) {
  auto tunnel = EchoTunnel::start();
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  // SIGSTOP freezes the node's processes but leaves their TCP connection open, so no read on the
  // tunnel's side reports an end. The missing keepalive answers are what gives the failure away.
  ASSERT_FALSE(stack->node().signalSessions(SIGSTOP));
  ASSERT_TRUE(log.waitFor("reconnecting"));
  // Index 2 follows "banner" and "connected", so the loss of the connection must be the first
  // thing reported after start-up.
  const Event ev = log.all()[2];
  EXPECT_TRUE(ev.Err.is(errKeepaliveTimeout())) << ev.Err.text();
  EXPECT_EQ(ev.Err.text(), "drel: keepalive timeout");
  // The frozen processes are let run again once the timeout has been seen; otherwise they would
  // stay stopped until something killed them.
  stack->node().signalSessions(SIGCONT);
  EXPECT_TRUE(log.waitFor("reconnected"));
  EXPECT_FALSE(run->stop());
}

TEST_F(TunnelTest, TerminateEndsTheTunnelWithOneEvent) {
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"stream stays open", {}},
      // The node writes the line and drops the connection at once.
      {"node closes right after",
       "#!/bin/sh\nprintf '%s\\n' '{\"type\":\"terminate\",\"reason\":\"deleted\"}'\n"
       "kill -KILL $PPID\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TunnelStackOptions opts;
    opts.eventsScript = c.script;
    auto stack = Stack::start(opts);
    ASSERT_TRUE(stack);
    // An empty script keeps the stack's own event stream, and the line is sent through it. It is
    // sent before the tunnel starts, so the case does not depend on catching the tunnel at a
    // certain moment.
    if (c.script.empty()) {
      ASSERT_FALSE(stack->sendEvent(R"({"type":"terminate","reason":"deleted"})"));
    }
    auto echo = EchoService::tcp();
    EventLog log;
    Running run(*stack, log, echo->address(), stack->tuning());
    // The wait puts a limit on a tunnel that fails to end; get alone would block without one.
    ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
    const Error err = run.result.get();
    ASSERT_NE(err.as<TerminatedError>(), nullptr) << err.text();
    EXPECT_EQ(err.text(), "drel: tunnel was deleted");
    EXPECT_EQ(log.count("terminated"), 1);
    // In the second case the connection drops right after the terminate line. A reconnect here
    // would mean that the drop had won over the line.
    EXPECT_EQ(log.count("reconnecting"), 0);
    for (const auto& e : log.all()) {
      if (e.Type != EventType::Terminated) continue;
      EXPECT_EQ(e.Message, "tunnel was deleted");
      EXPECT_EQ(e.Reason, "deleted");
    }
  }
}

TEST_F(TunnelTest, SessionExpiringIsReported) {
  auto tunnel = EchoTunnel::start();
  ASSERT_TRUE(tunnel);
  auto& [stack, echo, log, run] = *tunnel;
  ASSERT_FALSE(stack->sendEvent(R"({"type":"session_expiring","expires_in":300})"));
  ASSERT_TRUE(log.waitFor("session_expiring"));
  // The number in the event is taken as seconds: 300 becomes 300s. Using back() also requires that
  // no other event has followed.
  EXPECT_EQ(log.all().back().ExpiresIn, 300s);
  EXPECT_FALSE(run->stop());
}

TEST_F(TunnelTest, PermanentControlPlaneAnswersEndStartUp) {
  // The expected text depends on what the answer offers: a JSON error gives its message and
  // request id, a redirect its quoted target, and an empty 404 just the status.
  struct Case {
    const char* what;
    int status;
    std::string body;
    test::Headers headers;
    std::string text;
  } cases[] = {
      {"refused key",
       401,
       R"({"code":"Unauthorized","error":"invalid API key","request_id":"r1"})",
       {},
       "drel: invalid API key (request id r1)"},
      {"redirect",
       302,
       "moved",
       {{"Location", "https://elsewhere.example/v1"}},
       "drel: server redirects to \"https://elsewhere.example/v1\", check the server URL"},
      // Nothing there to connect to, while the tunnel was never up.
      {"not found, no code", 404, "", {}, "drel: server responded with status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack = Stack::start(answeringAlways(test::reply(c.status, c.body, c.headers)));
    ASSERT_TRUE(stack);
    EventLog log;
    // Nothing has to listen on this target: the tunnel gets no connection to the node, so there is
    // no public traffic to pass on.
    Running run(*stack, log, "127.0.0.1:9", stack->tuning());
    ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
    const Error err = run.result.get();
    const auto* se = err.as<ServerError>();
    ASSERT_NE(se, nullptr) << err.text();
    EXPECT_EQ(se->Status, c.status);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(IsPermanent(err));
    EXPECT_TRUE(log.all().empty()) << "no event before the tunnel was up";
    EXPECT_EQ(stack->connectRequests().size(), 1u) << "neither retried nor followed";
  }
}

TEST_F(TunnelTest, RetryableAnswersAreRetriedWithTheServersDelay) {
  test::TunnelStackOptions opts;
  // 429 asking for 1 s, then 503 without a delay, then 408, then success.
  opts.script = [](const HTTPRequest&, int n) -> std::optional<HTTPReply> {
    // Calls are counted from 0, so n == 0 is the first attempt and the fourth one, n == 3,
    // succeeds.
    HTTPReply r;
    if (n == 0) {
      r.status = 429;
      r.headers = {{"Retry-After", "1"}};
    } else if (n == 1) {
      r.status = 503;
      r.body = R"({"error":"maintenance"})";
    } else if (n == 2) {
      r.status = 408;
    } else {
      // No reply from the script leaves the call to the stack's normal answer, with which the
      // tunnel comes up.
      return std::nullopt;
    }
    return r;
  };
  auto stack = Stack::start(opts);
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  EventLog log;
  Running run(*stack, log, echo->address(), stack->tuning());
  ASSERT_TRUE(log.waitFor("connected"));
  const auto events = log.all();
  // Fatal, because the checks below index the events: 0 to 2 are the failed attempts, 3 the banner
  // and 4 the connection.
  ASSERT_EQ(log.count("reconnecting"), 3);
  EXPECT_EQ(events[0].RetryIn, 1s) << "Retry-After honoured";
  EXPECT_EQ(events[0].Err.text(), "drel: server responded with status 429");
  EXPECT_EQ(events[1].Err.text(), "drel: maintenance");
  EXPECT_LT(events[1].RetryIn, 100ms) << "no Retry-After: the (shortened) back-off";
  EXPECT_EQ(events[2].Err.as<ServerError>()->Status, 408);
  EXPECT_EQ(events[3].Type, EventType::Banner);
  EXPECT_EQ(events[4].Type, EventType::Connected);
  EXPECT_FALSE(run.stop());
}

TEST_F(TunnelTest, RetryAfterIsCapped) {
  auto stack = Stack::start(answeringAlways(test::reply(503, "", {{"Retry-After", "900"}})));
  ASSERT_TRUE(stack);
  EventLog log;
  Running run(*stack, log, "127.0.0.1:9", stack->tuning());
  ASSERT_TRUE(log.waitFor("reconnecting"));
  // The server asks for 900 s and the tunnel settles for 300 s. RetryIn carries the capped delay,
  // so the test needs no waiting to see it.
  EXPECT_EQ(log.all()[0].RetryIn, 300s);
  // Cancelling during the wait ends the tunnel at once; since it never came
  // up, start-up reports the cancellation with the last attempt.
  const auto start = Clock::now();
  const Error err = run.stop();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(err.text(),
            "drel: context canceled (last attempt: drel: server responded with status 503)");
  EXPECT_TRUE(err.is(ErrCanceled()));
  // Still the one event from before the stop: cutting the wait short does not start another
  // attempt.
  EXPECT_EQ(log.count("reconnecting"), 1);
}

TEST_F(TunnelTest, ConnectTimeoutCarriesTheLastAttempt) {
  auto stack = Stack::start(answeringAlways(test::reply(503)));
  ASSERT_TRUE(stack);
  EventLog log;
  Options o = stack->options(log);
  // A 503 is retried for as long as it comes, so this limit is what ends start-up. It leaves room
  // for several attempts at the shortened back-off.
  o.ConnectTimeout = 300ms;
  const auto start = Clock::now();
  const Error err = test::runLoop(startUpError(o, stack->tuning()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(err.text(),
            "drel: tunnel did not come up within 300ms: context deadline exceeded (last attempt: "
            "drel: server responded with status 503)");
  EXPECT_TRUE(err.is(ErrDeadlineExceeded()));
  // The one error answers to both questions: is() finds the deadline that ended start-up,
  // as<ServerError>() the last attempt's answer. Callers can tell the two apart without parsing
  // the text.
  ASSERT_NE(err.as<ServerError>(), nullptr);
  EXPECT_EQ(err.as<ServerError>()->Status, 503);
}

TEST_F(TunnelTest, CancelledDuringStartUp) {
  HTTPReply never;
  never.hang = true;
  auto stack = Stack::start(answeringAlways(never));
  ASSERT_TRUE(stack);
  EventLog log;
  auto [scope, cancel] = Scope::root().withCancel();
  // Forward blocks this thread until the tunnel ends, so the cancellation has to come from
  // another. The 100 ms give the connect call time to be in flight, and the thread holds its own
  // copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = Clock::now();
  const Error err = Forward(scope, "127.0.0.1:9", stack->options(log), stack->tuning());
  // Joined before the checks, since destroying a std::thread that is still joinable ends the
  // process.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s) << "the call in flight is abandoned at once";
  // No last attempt is named, unlike in RetryAfterIsCapped: the first call was still unanswered,
  // so no attempt had failed yet.
  EXPECT_EQ(err.text(), "drel: context canceled");
  EXPECT_TRUE(err.is(ErrCanceled()));
}

TEST_F(TunnelTest, LocalServiceDownGivesOneLocalErrorPerConnection) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto l = test::listenTcp("127.0.0.1:0");
  // Port 0 lets the system pick a free port. Once the listener is closed the address is a real one
  // that refuses connections.
  const std::string dead = (*l)->addr().address;
  (*l)->close();
  l->reset();
  EventLog log;
  Running run(*stack, log, dead, stack->tuning());
  ASSERT_TRUE(log.waitFor("connected"));
  for (int i = 0; i < 3; ++i) {
    // Connecting succeeds although the service is down, because the node accepts before the tunnel
    // dials the local address. The failure shows in the read that follows.
    test::ConnPtr c = publicConnect(stack->forwardAddress());
    ASSERT_TRUE(c);
    std::uint8_t b;
    EXPECT_FALSE(c->read({&b, 1}).ok()) << "the public connection is dropped";
    c->close();
  }
  // The public side can see the drop before the event is logged, hence the wait. The exact count
  // further down then rules out a second report for the same connection.
  ASSERT_TRUE(log.waitFor("local_error", 3));
  for (const auto& e : log.all()) {
    if (e.Type == EventType::LocalError) {
      EXPECT_EQ(e.Err.text(), "dial tcp " + dead + ": connect: Connection refused");
    }
  }
  EXPECT_EQ(log.count("reconnecting"), 0) << "the tunnel stays up";
  EXPECT_EQ(log.count("local_error"), 3);
  EXPECT_FALSE(run.stop());
}

TEST_F(TunnelTest, PublicCloseClosesTheLocalConnectionAtOnce) {
  // A local service that takes the request and never answers.
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::promise<std::pair<std::string, bool>> seen;
  std::thread service([&] {
    auto c = (*l)->accept();
    // The promise is fulfilled on this path too, so the test gets a failed comparison rather than
    // a wait that runs out.
    if (!c.ok()) return seen.set_value({"", false});
    (*c)->setReadDeadline(Clock::now() + 10s);
    // Seven bytes are exactly "request", so the next read has nothing left to return but the end
    // of the stream.
    const std::string got = readN(**c, 7);
    std::uint8_t b;
    // Only a proper end of stream counts. Running into the 10 s read deadline gives a different
    // error and so false.
    seen.set_value({got, (*c)->read({&b, 1}).error().is(errEOF())});
  });
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  EventLog log;
  Running run(*stack, log, (*l)->addr().address, stack->tuning());
  ASSERT_TRUE(log.waitFor("connected"));
  test::ConnPtr c = publicConnect(stack->forwardAddress());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->write(bytes("request")));
  c->close();
  auto outcome = seen.get_future();
  // Five seconds are less than the service's 10 s read deadline, so the result cannot come from
  // that deadline expiring.
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  const auto [request, ended] = outcome.get();
  EXPECT_EQ(request, "request");
  EXPECT_TRUE(ended) << "the local side sees the end although it never answered";
  service.join();
  EXPECT_FALSE(run.stop());
}

// A graceful close (a total cancellation): new public connections are
// refused, open ones carry data on, and forward returns success once the
// last one has ended.
TEST_F(TunnelTest, GracefulCloseWaitsForOpenConnections) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  TunnelTuning tuning = stack->tuning();
  // Far longer than the test's own waits of 300 ms and 5 s, so the tunnel's end is due to the last
  // connection closing and not to this limit.
  tuning.closeWait = 60s;
  test::Forwarding run(*stack, log, echo->address(), tuning);
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();

  test::ConnPtr pub = publicConnect(stack->forwardAddress());
  ASSERT_TRUE(pub);
  // The echo proves that the connection has reached the local service. Without it the close could
  // overtake a connection still being set up, and there would be no open one to wait for.
  ASSERT_EQ(test::echoedOn(*pub, "before"), "before");
  run.close();
  // The session stays up while the connection is open: data still flows,
  // and new public connections are dropped.
  EXPECT_EQ(test::echoedOn(*pub, "after the close"), "after the close");
  // The node still accepts the connection, so connecting succeeds; the refusal shows as a failed
  // read.
  test::ConnPtr late = publicConnect(stack->forwardAddress());
  ASSERT_TRUE(late);
  std::uint8_t b;
  EXPECT_FALSE(late->read({&b, 1}).ok()) << "a connection after the close got through";
  EXPECT_FALSE(run.endedWithin(300ms, Clock::now())) << "the tunnel did not wait for the open one";

  // Taken before the close, so the measured time includes the close itself.
  const auto closed = Clock::now();
  pub->close();
  const auto took = run.endedWithin(5s, closed);
  ASSERT_TRUE(took) << "the tunnel did not end after its last connection";
  const Error err = run.result();
  EXPECT_FALSE(err) << err.text();
  // One accepted connection means that the late one was dropped by the tunnel without the local
  // service being dialled.
  EXPECT_EQ(echo->accepted(), 1);
  EXPECT_EQ(log.count("reconnecting"), 0);
}

}  // namespace
}  // namespace drel
