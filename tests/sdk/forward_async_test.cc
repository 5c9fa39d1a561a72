// ForwardAsync: tunnels as coroutines of the caller's own event loop,
// several on one thread or on a pool of threads, each ended on its own by
// cancelling the coroutine that awaits it: at once (terminal), or
// gracefully (total).

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <drel/asio.h>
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

// ForwardAsync, with what it returned recorded.
Awaitable<void> recordForward(std::string addr, Options o, std::promise<Error>& returned) {
  Error e = co_await ForwardAsync(std::move(addr), std::move(o));
  returned.set_value(std::move(e));
}

// Awaits the tunnel or `stop`, whichever comes first; which one it was.
Awaitable<std::size_t> forwardUntil(std::string addr, Options o, Signal stop,
                                    std::promise<Error>& returned) {
  auto r = co_await (recordForward(std::move(addr), std::move(o), returned) || stop.wait());
  co_return r.index();
}

// One tunnel of the two: its own node, control plane and echo service, and
// the signal that ends the await.
struct Side {
  std::unique_ptr<Stack> stack;
  std::unique_ptr<EchoService> echo;
  EventLog log;
  std::optional<Signal> stop;
  std::promise<Error> returned;
  std::future<Error> result = returned.get_future();
  std::future<std::size_t> awaited;
  std::string forward;

  // A node, a control plane and an echo service of its own.
  bool setUp() {
    stack = Stack::start();
    if (!stack) return false;
    echo = EchoService::tcp();
    return echo != nullptr;
  }
  // Awaits the tunnel in a coroutine on `ex`, until `stop` is set.
  void start(const Executor& ex, std::function<void(Event)> onEvent) {
    stop.emplace(ex);
    Options o = stack->options(log);
    if (onEvent) o.OnEvent = std::move(onEvent);
    auto p = std::make_shared<std::promise<std::size_t>>();
    awaited = p->get_future();
    asio::co_spawn(ex, forwardUntil(echo->address(), o, *stop, returned),
                   [p](std::exception_ptr e, std::size_t which) {
                     if (e) {
                       p->set_exception(e);
                     } else {
                       p->set_value(which);
                     }
                   });
  }
  // Ends the await, and so the tunnel; what ForwardAsync returned.
  Error end() {
    stop->setFromAnyThread();
    if (result.wait_for(20s) != std::future_status::ready) return Error::make("it did not end");
    return result.get();
  }
};

// However the test ends, both tunnels have ended before their loop goes.
struct EndBoth {
  Side* sides;
  ~EndBoth() {
    for (int i = 0; i < 2; ++i) {
      if (sides[i].stop) sides[i].stop->setFromAnyThread();
      if (sides[i].awaited.valid()) sides[i].awaited.wait_for(20s);
    }
  }
};

// Both tunnels carry traffic at once: a public connection to each, open
// together, each to its own echo service.
void bothCarryTraffic(Side (&sides)[2], std::vector<test::ConnPtr>& open) {
  for (auto& s : sides) {
    ASSERT_TRUE(s.log.waitFor("connected")) << "events:" << s.log.describe();
    s.forward = s.stack->waitNodeForward();
    ASSERT_FALSE(s.forward.empty()) << "no forward on the node";
    open.push_back(test::publicConnect(s.forward));
    ASSERT_TRUE(open.back());
  }
  for (int round = 0; round < 20; ++round) {
    std::string msg[2];
    for (int i = 0; i < 2; ++i) {
      msg[i] = "round " + std::to_string(round) + " through side " + std::to_string(i) +
               std::string(4096 * (round % 3), 'x');
      ASSERT_FALSE(
          open[i]->write({reinterpret_cast<const std::uint8_t*>(msg[i].data()), msg[i].size()}));
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(test::readN(*open[i], msg[i].size()), msg[i]);
  }
}

class ForwardAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(ForwardAsyncTest, TwoTunnelsOnOneThreadEndOneByOne) {
  test::LoopThread loop;  // one io_context, run by one thread
  const std::thread::id loopThread = loop.run([] { return std::this_thread::get_id(); });
  EventThreads threads[2];
  Side sides[2];
  std::vector<int> peers;  // the ports of what the tunnels connect to
  for (auto& s : sides) {
    ASSERT_TRUE(s.setUp());
    const std::string echo = s.echo->address();
    peers.insert(peers.end(), {s.stack->controlPlanePort(), s.stack->node().port(),
                               std::stoi(echo.substr(echo.rfind(':') + 1))});
  }
  const std::set<int> threadsBefore = test::threadIds();
  const std::set<int> fdsBefore = test::openFds();
  for (int i = 0; i < 2; ++i) {
    sides[i].start(loop.executor(), threads[i].wrap(sides[i].log.callback()));
  }
  EndBoth end{sides};

  std::vector<test::ConnPtr> open;
  ASSERT_NO_FATAL_FAILURE(bothCarryTraffic(sides, open));
  EXPECT_EQ(sides[0].echo->accepted(), 1);
  EXPECT_EQ(sides[1].echo->accepted(), 1);
  // Each tunnel delivers its events on a thread of its own, never on the
  // loop's.
  for (auto& t : threads) {
    const auto seen = t.seen();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count(loopThread), 0u) << "an event was delivered on the loop's thread";
  }
  EXPECT_NE(threads[0].seen(), threads[1].seen()) << "the two tunnels share an event thread";

  // Ending the first await ends the first tunnel only.
  const Error first = sides[0].end();
  EXPECT_FALSE(first) << first.text();
  std::uint8_t byte;
  EXPECT_FALSE(open[0]->read({&byte, 1}).ok()) << "the first tunnel's connection ended with it";
  EXPECT_EQ(test::echoedOn(*open[1], "still here"), "still here");
  EXPECT_EQ(test::echoed(sides[1].forward, "and new ones too"), "and new ones too");
  EXPECT_EQ(sides[1].result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(sides[1].log.count("reconnecting"), 0) << "events:" << sides[1].log.describe();

  const Error second = sides[1].end();
  EXPECT_FALSE(second) << second.text();

  // Both have returned: no thread of theirs is left (their event threads
  // included), and none of the sockets they opened. The loop is the
  // test's: its epoll and timer descriptors, made when the tunnels first
  // waited on it, stay with it.
  const bool noThread =
      test::eventually([&] { return test::added(threadsBefore, test::threadIds()).empty(); }, 5s);
  EXPECT_TRUE(noThread) << test::added(threadsBefore, test::threadIds()).size()
                        << " threads more than before the tunnels";
  auto own = test::tunnelsOwn(test::describeFds(test::added(fdsBefore, test::openFds())), peers);
  std::erase_if(own, [](const test::FdInfo& f) { return !f.tcp; });
  EXPECT_TRUE(own.empty()) << "open after both returned:" << test::describe(own);
}

// One io_context run by four threads, with each tunnel spawned straight
// onto it: each keeps to a strand of its own, so the two carry their
// traffic side by side and end cleanly. Under ThreadSanitizer (scripts/test
// tsan), a tunnel that did not keep to its strand shows as data races.
TEST_F(ForwardAsyncTest, TwoTunnelsOnAPoolOfFourThreads) {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });
  struct Join {
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    std::vector<std::thread>& pool;
    ~Join() {
      work.reset();
      for (auto& t : pool) t.join();
    }
  } join{work, pool};

  Side sides[2];
  asio::cancellation_signal cancel[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sides[i].setUp());
    asio::co_spawn(
        io, ForwardAsync(sides[i].echo->address(), sides[i].stack->options(sides[i].log)),
        asio::bind_cancellation_slot(
            cancel[i].slot(), [&returned = sides[i].returned](std::exception_ptr e, Error err) {
              returned.set_value(e ? Error::make("it threw") : std::move(err));
            }));
  }
  // Ends tunnel i from a thread of the pool; what it returned.
  const auto end = [&](int i) {
    asio::post(io, [&c = cancel[i]] { c.emit(asio::cancellation_type::terminal); });
    if (sides[i].result.wait_for(20s) != std::future_status::ready) {
      return Error::make("it did not end");
    }
    return sides[i].result.get();
  };
  struct EndAll {
    const std::function<Error(int)> end;
    Side* sides;
    ~EndAll() {
      for (int i = 0; i < 2; ++i) {
        if (sides[i].result.valid()) end(i);
      }
    }
  } endAll{end, sides};

  std::vector<test::ConnPtr> open;
  ASSERT_NO_FATAL_FAILURE(bothCarryTraffic(sides, open));
  for (int i = 0; i < 2; ++i) {
    const Error err = end(i);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(sides[i].log.count("reconnecting"), 0) << "events:" << sides[i].log.describe();
  }
}

// Awaits ForwardAsync in a coroutine that lets total cancellation through,
// as a caller that wants the graceful close does.
Awaitable<void> forwardClosable(std::string addr, Options o, std::promise<Error>& returned) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Error e = co_await ForwardAsync(std::move(addr), std::move(o));
  returned.set_value(std::move(e));
}

TEST_F(ForwardAsyncTest, TotalCancellationClosesGracefully) {
  test::LoopThread loop;
  auto stack = Stack::start();
  ASSERT_TRUE(stack);
  auto echo = EchoService::tcp();
  ASSERT_TRUE(echo);
  EventLog log;
  std::promise<Error> returned;
  auto result = returned.get_future();
  asio::cancellation_signal cancel;
  asio::co_spawn(loop.io(), forwardClosable(echo->address(), stack->options(log), returned),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  struct End {
    test::LoopThread& loop;
    asio::cancellation_signal& cancel;
    std::future<Error>& result;
    ~End() {
      loop.run([&] { cancel.emit(asio::cancellation_type::terminal); });
      if (result.valid()) result.wait_for(20s);
    }
  } end{loop, cancel, result};

  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  const std::string forward = stack->waitNodeForward();
  ASSERT_FALSE(forward.empty());
  test::ConnPtr pub = test::publicConnect(forward);
  ASSERT_TRUE(pub);
  ASSERT_EQ(test::echoedOn(*pub, "before"), "before");

  loop.run([&] { cancel.emit(asio::cancellation_type::total); });
  // Closing: the open connection carries on, a new one is refused, and the
  // tunnel waits.
  EXPECT_EQ(test::echoedOn(*pub, "while closing"), "while closing");
  test::ConnPtr late = test::publicConnect(forward);
  ASSERT_TRUE(late);
  std::uint8_t byte;
  EXPECT_FALSE(late->read({&byte, 1}).ok()) << "a connection after the close got through";
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "it did not wait";
  pub->close();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the graceful close hung";
  const Error err = result.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(echo->accepted(), 1);
}

}  // namespace
}  // namespace drel
