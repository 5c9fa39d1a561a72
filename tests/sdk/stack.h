#pragma once
// What library tests need around a tunnel: the local stack (a real sshd as
// the edge node and a control plane in the test process), local services,
// an event recorder, and Forward running on them. The services are blocking
// harness code on threads of their own; the tunnel runs on its own loop.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/forwarding.h"
#include "sdk/tunnel.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/tunnel_stack.h"

namespace drel::test {

using namespace std::chrono_literals;

// Collects events and lets a test wait for them.
class EventLog {
 public:
  std::function<void(Event)> callback() {
    return [this](Event e) {
      std::lock_guard<std::mutex> lk(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Waits until `count` events of the type have arrived.
  bool waitFor(std::string_view type, int count = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(type) >= count; });
  }
  int count(std::string_view type) {
    std::lock_guard<std::mutex> lk(m_);
    return countLocked(type);
  }
  // Waits until `count` events have arrived, whatever their types.
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= count; });
  }
  std::vector<Event> all() {
    std::lock_guard<std::mutex> lk(m_);
    return events_;
  }
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> t;
    for (const auto& e : events_) t.emplace_back(EventTypeName(e.Type));
    return t;
  }
  // The events in order, each with its error, for failure messages.
  std::string describe() {
    std::lock_guard<std::mutex> lk(m_);
    std::string s;
    for (const auto& e : events_) {
      s += " " + std::string(EventTypeName(e.Type));
      if (e.Err) s += " (" + e.Err.text() + ")";
    }
    return s;
  }

 private:
  int countLocked(std::string_view type) const {
    int n = 0;
    for (const auto& e : events_) n += EventTypeName(e.Type) == type;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The raw value of a top-level member of a compact JSON object, as it
// stands in the text ("\"s-1\"", "null", "0"); "<absent>" when missing.
std::string jsonMember(const std::string& json, const std::string& key);
// Reads exactly n bytes, or fewer when the stream ends first.
std::string readN(Conn& c, std::size_t n);
// Connects as a public client would, through the node's forward, with a
// read deadline 20 s ahead; null (and a test failure) when it cannot.
ConnPtr publicConnect(const std::string& forward);
// Sends `msg` through the tunnel at `forward` to an echo service; what
// came back, or what went wrong in angle brackets.
std::string echoed(const std::string& forward, const std::string& msg);
// The same on a connection that stays open.
std::string echoedOn(Conn& c, const std::string& msg);

// A local service: echoes every byte back, over TCP or a Unix socket.
class EchoService {
 public:
  static std::unique_ptr<EchoService> tcp() {
    auto l = listenTcp("127.0.0.1:0");
    if (!l.ok()) return nullptr;
    return std::unique_ptr<EchoService>(new EchoService(std::move(*l)));
  }
  static std::unique_ptr<EchoService> unix(const std::string& path) {
    auto l = listenUnix(path);
    if (!l.ok()) return nullptr;
    return std::unique_ptr<EchoService>(new EchoService(std::move(*l)));
  }
  ~EchoService() {
    listener_->close();
    accepter_.join();
    std::lock_guard<std::mutex> lk(m_);
    for (auto& c : conns_) c->close();
    for (auto& t : workers_) t.join();
  }
  std::string address() const { return listener_->addr().address; }
  int accepted() const { return accepted_.load(); }

 private:
  explicit EchoService(std::unique_ptr<Listener> l) : listener_(std::move(l)) {
    accepter_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c.ok()) return;
        ++accepted_;
        std::lock_guard<std::mutex> lk(m_);
        conns_.push_back(*c);
        workers_.emplace_back([c = *c] {
          copyStream(*c, *c);
          c->close();
        });
      }
    });
  }
  std::unique_ptr<Listener> listener_;
  std::thread accepter_;
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> workers_;
};

// A node that takes one TCP connection and never says a word, until it
// goes: a dial waits for its SSH identification until the dial's time is
// up or it is abandoned.
class SilentNode {
 public:
  SilentNode();
  ~SilentNode();
  // False (and a test failure) when it could not listen.
  bool ok() const { return listener_ != nullptr; }
  std::string address() const;
  // Whether the connection came within `limit`.
  bool waitAccepted(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Listener> listener_;
  std::promise<ConnPtr> accepted_;
  std::future<ConnPtr> connection_ = accepted_.get_future();
  std::thread accepter_;
};

// The edge node and the control plane of tests/support's TunnelStack, with
// what library tests add: options and short time settings for a tunnel on
// it, and the node-side address of every remote forward.
class Stack {
 public:
  static constexpr const char* kAPIKey = "test-api-key-0123";

  // `opts.apiKey` and `opts.banner` get test defaults when empty.
  static std::unique_ptr<Stack> start(TunnelStackOptions opts = {});

  Sshd& node() { return stack_->node(); }
  std::vector<HTTPRequest> connectRequests() const { return stack_->connectRequests(); }
  Error sendEvent(const std::string& line) { return stack_->sendEvent(line); }

  // Options for a tunnel on this stack, recording events into `log`.
  Options options(EventLog& log) const;
  // Short time settings; they keep the node-side forward address.
  TunnelTuning tuning();
  // The node-side address of the latest remote forward ("127.0.0.1:PORT").
  std::string forwardAddress();
  // Waits until a forward other than `after` exists, and returns it.
  std::string waitForwardAfter(const std::string& after, std::chrono::milliseconds limit = 20s);
  // The node's forward as the node's processes show it, for tunnels
  // without the short settings: "127.0.0.1:PORT", or empty when none
  // appeared within `limit`.
  std::string waitNodeForward(std::chrono::milliseconds limit = 20s);
  int controlPlanePort() const;

 private:
  Stack() = default;
  std::unique_ptr<TunnelStack> stack_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string forward_;
};

// forward() on a loop thread of its own, stopped as a caller of
// ForwardAsync stops it: close() emits a total cancellation (the graceful
// close), abort() a terminal one (the end at once). However the test ends,
// the tunnel has ended before the loop goes.
struct Forwarding {
  // Empty `o` stands for the stack's options recording into `log`.
  Forwarding(Stack& s, EventLog& log, std::string addr, TunnelTuning tuning, Options o = {});
  ~Forwarding();
  void close();
  void abort();
  // How long after `since` forward returned, if it did within `limit`.
  std::optional<Duration> endedWithin(Duration limit, TimePoint since);
  // What forward returned; "forward hung" when it did not within `limit`.
  Error result(Duration limit = 20s);

  LoopThread loop;
  asio::cancellation_signal stop;
  std::future<Error> done;
};

// Runs Forward on its own thread until stop() or the end of the object.
struct Running {
  // Empty `o` stands for the stack's options recording into `log`.
  Running(Stack& s, EventLog& log, std::string addr, TunnelTuning tuning, Options o = {})
      : scope(Scope::root().withCancel()) {
    if (o.Protocol.empty()) o = s.options(log);
    result = std::async(std::launch::async,
                        [this, addr, o, tuning] { return Forward(scope.first, addr, o, tuning); });
  }
  ~Running() {
    scope.second();
    if (result.valid()) result.wait_for(20s);
  }
  // Cancels Forward and returns what it returned.
  Error stop() {
    scope.second();
    if (result.wait_for(20s) != std::future_status::ready) return Error::make("Forward hung");
    return result.get();
  }
  std::pair<Scope, CancelFn> scope;
  std::future<Error> result;
};

// A fresh stack with Forward carrying its tunnel to a local echo service,
// up and connected. Members end in reverse order: Forward first.
//
//   auto tunnel = EchoTunnel::start();
//   ASSERT_TRUE(tunnel);
//   auto& [stack, echo, log, run] = *tunnel;
struct EchoTunnel {
  // `tune` adjusts the stack's short time settings; `opts` are the
  // stack's. Null, with the reason as a test failure, when the tunnel does
  // not come up.
  static std::unique_ptr<EchoTunnel> start(const std::function<void(TunnelTuning&)>& tune = nullptr,
                                           TunnelStackOptions opts = {});

  std::unique_ptr<Stack> stack;
  std::unique_ptr<EchoService> echo;
  EventLog log;
  std::unique_ptr<Running> run;
};

}  // namespace drel::test
