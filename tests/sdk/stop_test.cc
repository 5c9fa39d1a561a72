// Stopping a tunnel, each way at each stage of its life. A close (a total
// cancellation) lets the open public connections end first; a stop (a
// terminal one) ends everything at once. Whatever the tunnel waits for at
// that moment (the control plane, the back-off, the node's handshake, its
// connections) is cut short: each of those waits here is far longer than
// the time the stop is given.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::HTTPReply;
using test::HTTPRequest;
using test::Stack;

enum class Stage {
  ConnectCall,  // the first connect call is unanswered
  BackOff,      // the control plane asked for 30 s before the next attempt
  Dial,         // the node accepted the TCP connection and says nothing
  Up,           // connected, with an open public connection
};

enum class Ask { Close, Stop };

struct Case {
  const char* what;
  Stage stage;
  std::vector<Ask> asks;  // in order
  // Whether the tunnel is still there after the asks, until its open
  // public connection ends.
  bool waitsForTheOpenConnection;
  std::string result;               // what forward returns; empty: success
  std::vector<std::string> events;  // every event, in order
};

test::TunnelStackOptions stackFor(Stage stage, test::SilentNode& silent) {
  test::TunnelStackOptions opts;
  switch (stage) {
    case Stage::ConnectCall:
      opts.script = [](const HTTPRequest&, int) {
        HTTPReply r;
        r.hang = true;
        return std::optional<HTTPReply>(r);
      };
      break;
    case Stage::BackOff:
      opts.script = [](const HTTPRequest&, int) {
        return std::optional<HTTPReply>(
            test::reply(503, R"({"error":"maintenance"})", {{"Retry-After", "30"}}));
      };
      break;
    case Stage::Dial:
      opts.nodeAddress = [&silent] { return silent.address(); };
      break;
    case Stage::Up:
      break;
  }
  return opts;
}

const std::vector<std::string> kUp = {"banner", "connected"};
const std::vector<std::string> kDialled = {"banner"};
const std::vector<std::string> kBackedOff = {"reconnecting"};
const std::vector<std::string> kNone = {};
const std::string kCanceled = "drel: context canceled";
const std::string kCanceledInBackOff = "drel: context canceled (last attempt: drel: maintenance)";

TEST(Stop, EachWayAtEachStageEndsTheTunnelAsAsked) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  const Case cases[] = {
      {"close during the first connect call", Stage::ConnectCall, {Ask::Close}, false, "", kNone},
      {"stop during the first connect call",
       Stage::ConnectCall,
       {Ask::Stop},
       false,
       kCanceled,
       kNone},
      {"close in the back-off before the first connection",
       Stage::BackOff,
       {Ask::Close},
       false,
       "",
       kBackedOff},
      {"stop in the back-off before the first connection",
       Stage::BackOff,
       {Ask::Stop},
       false,
       kCanceledInBackOff,
       kBackedOff},
      {"close during the dial", Stage::Dial, {Ask::Close}, false, "", kDialled},
      {"stop during the dial", Stage::Dial, {Ask::Stop}, false, kCanceled, kDialled},
      {"close while up", Stage::Up, {Ask::Close}, true, "", kUp},
      {"stop while up", Stage::Up, {Ask::Stop}, false, "", kUp},
      {"stop during a graceful close", Stage::Up, {Ask::Close, Ask::Stop}, false, "", kUp},
      {"close twice", Stage::Up, {Ask::Close, Ask::Close}, true, "", kUp},
      {"stop twice", Stage::Up, {Ask::Stop, Ask::Stop}, false, "", kUp},
      {"stop twice before the first connection",
       Stage::ConnectCall,
       {Ask::Stop, Ask::Stop},
       false,
       kCanceled,
       kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SilentNode silent;
    auto stack = Stack::start(stackFor(c.stage, silent));
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    EventLog log;
    TunnelTuning tuning = stack->tuning();
    tuning.http.callTimeout = 60s;
    tuning.handshakeTimeout = 60s;
    tuning.closeWait = 60s;
    test::Forwarding run(*stack, log, echo->address(), tuning);

    test::ConnPtr pub;
    switch (c.stage) {
      case Stage::ConnectCall:
        ASSERT_TRUE(test::eventually([&] { return !stack->connectRequests().empty(); }, 20s))
            << "no connect call came";
        break;
      case Stage::BackOff:
        ASSERT_TRUE(log.waitFor("reconnecting")) << "events:" << log.describe();
        break;
      case Stage::Dial:
        ASSERT_TRUE(silent.waitAccepted(20s)) << "the node was not dialled";
        break;
      case Stage::Up:
        ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
        pub = test::publicConnect(stack->forwardAddress());
        ASSERT_TRUE(pub);
        ASSERT_EQ(test::echoedOn(*pub, "before"), "before");
        break;
    }

    for (const Ask ask : c.asks) {
      if (ask == Ask::Close) {
        run.close();
      } else {
        run.abort();
      }
    }
    if (c.waitsForTheOpenConnection) {
      EXPECT_FALSE(run.endedWithin(300ms, Clock::now()))
          << "the tunnel did not wait for its open connection";
      EXPECT_EQ(test::echoedOn(*pub, "while closing"), "while closing");
      pub->close();
    }
    const auto asked = Clock::now();
    const auto took = run.endedWithin(10s, asked);
    ASSERT_TRUE(took) << "forward did not end; events:" << log.describe();
    const Error err = run.result();
    EXPECT_EQ(err ? err.text() : "", c.result);
    if (!c.result.empty()) {
      EXPECT_TRUE(err.is(ErrCanceled())) << err.text();
    }
    EXPECT_EQ(log.types(), c.events) << "events:" << log.describe();
    if (pub && !c.waitsForTheOpenConnection) {
      std::uint8_t byte;
      EXPECT_FALSE(pub->read({&byte, 1}).ok()) << "the open connection outlived the tunnel";
    }
  }
}

}  // namespace
}  // namespace drel
