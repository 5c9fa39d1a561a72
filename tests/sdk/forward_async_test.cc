// ForwardAsync: tunnels as coroutines of the caller's own event loop,
// several on one thread, each ended on its own, by its scope or by
// cancelling the coroutine that awaits it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sdk/drel_asio.h"
#include "tests/sdk/process_state.h"
#include "tests/sdk/stack.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::EchoService;
using test::EventLog;
using test::Stack;

// The threads that events were delivered on.
struct EventThreads {
  std::mutex m;
  std::set<std::thread::id> ids;

  // `log`'s callback, noting the thread first.
  std::function<void(Event)> wrap(std::function<void(Event)> log) {
    return [this, log = std::move(log)](Event e) {
      {
        std::lock_guard<std::mutex> lk(m);
        ids.insert(std::this_thread::get_id());
      }
      log(std::move(e));
    };
  }
  std::set<std::thread::id> seen() {
    std::lock_guard<std::mutex> lk(m);
    return ids;
  }
};

// One tunnel of the two: its own node, control plane and echo service.
struct Side {
  std::unique_ptr<Stack> stack;
  std::unique_ptr<EchoService> echo;
  EventLog log;
  std::pair<Scope, CancelFn> scope = Scope::root().withCancel();
  std::future<Error> result;
  std::string forward;
};

class ForwardAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(ForwardAsyncTest, TwoTunnelsOnOneThreadEndOneByOne) {
  test::LoopThread loop;  // one io_context, run by one thread
  const std::thread::id loopThread = loop.run([] { return std::this_thread::get_id(); });
  EventThreads threads;
  Side sides[2];
  std::vector<int> peers;  // the ports of what the tunnels connect to
  for (auto& s : sides) {
    s.stack = Stack::start();
    ASSERT_TRUE(s.stack);
    s.echo = EchoService::tcp();
    ASSERT_TRUE(s.echo);
    const std::string echo = s.echo->address();
    peers.insert(peers.end(), {s.stack->controlPlanePort(), s.stack->node().port(),
                               std::stoi(echo.substr(echo.rfind(':') + 1))});
  }
  const std::set<int> threadsBefore = test::threadIds();
  const std::set<int> fdsBefore = test::openFds();
  for (auto& s : sides) {
    Options o = s.stack->options(s.log);
    o.OnEvent = threads.wrap(o.OnEvent);
    s.result = loop.spawn(ForwardAsync(s.scope.first, s.echo->address(), o));
  }
  // However the test ends, both tunnels have ended before the loop goes.
  struct End {
    Side* sides;
    ~End() {
      for (int i = 0; i < 2; ++i) {
        sides[i].scope.second();
        if (sides[i].result.valid()) sides[i].result.wait_for(20s);
      }
    }
  } end{sides};

  for (auto& s : sides) {
    ASSERT_TRUE(s.log.waitFor("connected")) << "events:" << s.log.describe();
    s.forward = s.stack->waitNodeForward();
    ASSERT_FALSE(s.forward.empty()) << "no forward on the node";
  }
  // Both carry traffic at once: two public connections open together, each
  // to its own echo service.
  test::ConnPtr a = test::publicConnect(sides[0].forward);
  test::ConnPtr b = test::publicConnect(sides[1].forward);
  ASSERT_TRUE(a && b);
  const std::string toA = "through the first", toB = "through the second";
  ASSERT_FALSE(a->write({reinterpret_cast<const std::uint8_t*>(toA.data()), toA.size()}));
  ASSERT_FALSE(b->write({reinterpret_cast<const std::uint8_t*>(toB.data()), toB.size()}));
  EXPECT_EQ(test::readN(*a, toA.size()), toA);
  EXPECT_EQ(test::readN(*b, toB.size()), toB);
  EXPECT_EQ(sides[0].echo->accepted(), 1);
  EXPECT_EQ(sides[1].echo->accepted(), 1);
  EXPECT_EQ(threads.seen(), std::set<std::thread::id>{loopThread})
      << "events of both tunnels come on the loop's one thread";

  // Ending the first scope ends the first tunnel only.
  sides[0].scope.second();
  ASSERT_EQ(sides[0].result.wait_for(20s), std::future_status::ready);
  const Error first = sides[0].result.get();
  EXPECT_FALSE(first) << first.text();
  std::uint8_t byte;
  EXPECT_FALSE(a->read({&byte, 1}).ok()) << "the first tunnel's connection ended with it";
  EXPECT_EQ(test::echoedOn(*b, "still here"), "still here");
  EXPECT_EQ(test::echoed(sides[1].forward, "and new ones too"), "and new ones too");
  EXPECT_EQ(sides[1].result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(sides[1].log.count("reconnecting"), 0) << "events:" << sides[1].log.describe();

  sides[1].scope.second();
  ASSERT_EQ(sides[1].result.wait_for(20s), std::future_status::ready);
  const Error second = sides[1].result.get();
  EXPECT_FALSE(second) << second.text();

  // Both have returned: no thread of theirs is left, and none of the
  // sockets they opened. The loop is the test's: its epoll and timer
  // descriptors, made when the tunnels first waited on it, stay with it.
  const bool noThread =
      test::eventually([&] { return test::added(threadsBefore, test::threadIds()).empty(); }, 5s);
  EXPECT_TRUE(noThread) << test::added(threadsBefore, test::threadIds()).size()
                        << " threads more than before the tunnels";
  auto own = test::tunnelsOwn(test::describeFds(test::added(fdsBefore, test::openFds())), peers);
  std::erase_if(own, [](const test::FdInfo& f) { return !f.tcp; });
  EXPECT_TRUE(own.empty()) << "open after both returned:" << test::describe(own);
}

// ForwardAsync, with what it returned recorded.
Awaitable<void> recordForward(Scope scope, std::string addr, Options o,
                              std::promise<Error>& returned) {
  Error e = co_await ForwardAsync(std::move(scope), std::move(addr), std::move(o));
  returned.set_value(std::move(e));
}

// Awaits the tunnel or `stop`, whichever comes first; which one it was.
Awaitable<std::size_t> forwardUntil(Scope scope, std::string addr, Options o, Signal stop,
                                    std::promise<Error>& returned) {
  auto r = co_await (recordForward(std::move(scope), std::move(addr), std::move(o), returned) ||
                     stop.wait());
  co_return r.index();
}

TEST_F(ForwardAsyncTest, CancellingTheAwaitEndsTheTunnelAndReturnsSuccess) {
  test::LoopThread loop;
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::unique_ptr<test::Listener> service = std::move(*l);
  EventLog log;
  Signal stop = loop.run([&] { return Signal(loop.executor()); });
  std::promise<Error> returned;
  auto forwardResult = returned.get_future();
  auto awaited = loop.spawn(
      forwardUntil(Scope::root(), service->addr().address, stack->options(log), stop, returned));
  struct Stop {
    test::LoopThread& loop;
    Signal& stop;
    std::future<std::size_t>& awaited;
    ~Stop() {
      loop.run([&] { stop.set(); });
      if (awaited.valid()) awaited.wait_for(20s);
    }
  } end{loop, stop, awaited};

  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  const std::string forward = stack->waitNodeForward();
  ASSERT_FALSE(forward.empty());
  test::ConnPtr pub = test::publicConnect(forward);
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->write({reinterpret_cast<const std::uint8_t*>("hello"), 5}));
  auto local = service->accept();
  ASSERT_TRUE(local.ok()) << local.error().text();
  (*local)->setReadDeadline(Clock::now() + 5s);
  ASSERT_EQ(test::readN(**local, 5), "hello");

  loop.run([&] { stop.set(); });
  ASSERT_EQ(awaited.wait_for(20s), std::future_status::ready) << "the await did not return";
  EXPECT_EQ(awaited.get(), 1u) << "the stop won";
  ASSERT_EQ(forwardResult.wait_for(0s), std::future_status::ready)
      << "ForwardAsync had not returned when the await did";
  const Error err = forwardResult.get();
  EXPECT_FALSE(err) << err.text();
  // The tunnel had wound down by then: its connection to the local service
  // is closed, not cut off later.
  (*local)->setReadDeadline(Clock::now() + 100ms);
  std::uint8_t byte;
  const auto after = (*local)->read({&byte, 1});
  EXPECT_TRUE(!after.ok() && after.error().is(errEOF()))
      << (after.ok() ? "read a byte" : after.error().text());
  EXPECT_EQ(log.count("reconnecting"), 0) << "events:" << log.describe();
}

}  // namespace
}  // namespace drel
