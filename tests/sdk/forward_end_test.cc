// What Forward leaves behind when it returns: nothing. Whether the caller
// ended the tunnel or the service did, with public connections open, no
// thread the tunnel started is left and every descriptor it opened is
// closed. The addresses are numeric, so no name lookup thread of the C
// library comes into play.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::Stack;

struct Ending {
  const char* what;
  std::function<void(Stack&, const CancelFn&)> end;
  std::string result;  // Forward's error text; empty for success
};

TEST(ForwardEnd, NoThreadAndNoDescriptorOfTheTunnelOutlivesForward) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  const Ending endings[] = {
      {"the caller's scope ends", [](Stack&, const CancelFn& cancel) { cancel(); }, ""},
      {"the node terminates the tunnel",
       [](Stack& s, const CancelFn&) {
         ASSERT_FALSE(s.sendEvent(R"({"type":"terminate","reason":"deleted"})"));
       },
       "drel: tunnel was deleted"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    auto stack = Stack::start();
    ASSERT_TRUE(stack);
    auto echo = EchoService::tcp();
    ASSERT_TRUE(echo);
    const int echoPort = std::stoi(echo->address().substr(echo->address().rfind(':') + 1));
    const std::vector<int> peers = {stack->controlPlanePort(), stack->node().port(), echoPort};
    EventLog log;
    const Options options = stack->options(log);
    const TunnelTuning tuning = stack->tuning();
    const auto [scope, cancel] = Scope::root().withCancel();

    const std::set<int> threadsBefore = test::threadIds();
    const std::set<int> fdsBefore = test::openFds();
    // Forward runs on a thread of the test's, which is gone again once
    // joined: what is left after that is what the tunnel left.
    std::promise<Error> result;
    auto returned = result.get_future();
    std::thread runner(
        [&, scope = scope] { result.set_value(Forward(scope, echo->address(), options, tuning)); });
    struct Join {
      std::thread& t;
      const CancelFn& cancel;
      ~Join() {
        cancel();
        if (t.joinable()) t.join();
      }
    } join{runner, cancel};

    ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
    std::vector<test::ConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(test::publicConnect(stack->forwardAddress()));
      ASSERT_TRUE(open.back());
      ASSERT_EQ(test::echoedOn(*open.back(), "open " + std::to_string(i)),
                "open " + std::to_string(i));
    }

    // While it runs, the tunnel's own descriptors are seen as such: its
    // loop, its node connection, its connections to the local service.
    const auto running =
        test::tunnelsOwn(test::describeFds(test::added(fdsBefore, test::openFds())), peers);
    const auto count = [&](auto pred) {
      return std::count_if(running.begin(), running.end(), pred);
    };
    EXPECT_GE(count([](const test::FdInfo& f) { return f.target == "anon_inode:[eventpoll]"; }), 1)
        << test::describe(running);
    EXPECT_EQ(count([&](const test::FdInfo& f) { return f.remotePort == peers[1]; }), 1)
        << test::describe(running);
    EXPECT_EQ(count([&](const test::FdInfo& f) { return f.remotePort == echoPort; }), 3)
        << test::describe(running);

    ending.end(*stack, cancel);
    ASSERT_EQ(returned.wait_for(20s), std::future_status::ready) << "Forward did not return";
    const Error err = returned.get();
    EXPECT_EQ(err ? err.text() : "", ending.result);
    const auto left = test::describeFds(test::added(fdsBefore, test::openFds()));
    const auto own = test::tunnelsOwn(left, peers);
    EXPECT_TRUE(own.empty()) << "open when Forward returned:" << test::describe(own);

    // The rest is the harness's: the public connections and the echo
    // service's ends of them. Once those are gone, nothing is left.
    for (auto& c : open) c->close();
    open.clear();
    echo.reset();
    runner.join();
    const bool clean = test::eventually(
        [&] {
          return test::added(threadsBefore, test::threadIds()).empty() &&
                 test::added(fdsBefore, test::openFds()).empty();
        },
        5s);
    EXPECT_TRUE(clean) << test::added(threadsBefore, test::threadIds()).size()
                       << " threads more than before; descriptors more than before:"
                       << test::describe(
                              test::describeFds(test::added(fdsBefore, test::openFds())));
  }
}

}  // namespace
}  // namespace drel
