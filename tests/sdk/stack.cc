/*
 * Builds the fixtures that tunnel tests stand on and the small client helpers that push bytes
 * through them. A stack comes up first, then its options and tuning are handed to a forward, whose
 * callback reports each node-side address back to the stack under a mutex. Tests wait for that
 * address, connect to it and compare what returns. The stack, log and local service must outlive
 * the forward, since it calls back into them from other threads.
 */
#include "tests/sdk/stack.h"

#include <gtest/gtest.h>

namespace drel::test {

std::string jsonMember(const std::string& json, const std::string& key) {
  const auto k = json.find("\"" + key + "\":");
  if (k == std::string::npos) return "<absent>";
  // The 3 covers two quotes and the colon: in {"id":7} with key id, k is 1 and the value starts at
  // 6. It ends at the first comma or brace, even one inside a string.
  auto v = json.substr(k + key.size() + 3);
  return v.substr(0, v.find_first_of(",}"));
}

std::string readN(Conn& c, std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (out.size() < n) {
    // Capping the read at what is still missing leaves later bytes on the connection for the next
    // call.
    auto r = c.read({buf.data(), std::min(buf.size(), n - out.size())});
    if (!r.ok()) break;
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  return out;
}

ConnPtr publicConnect(const std::string& forward) {
  auto c = dialTcp(forward, 5s);
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c.ok()) return nullptr;
  (*c)->setReadDeadline(Clock::now() + 20s);
  return *c;
}

std::string echoedOn(Conn& c, const std::string& msg) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(msg.data()),
                                           msg.size());
  if (Error e = c.write(data)) return "<write: " + e.text() + ">";
  return readN(c, msg.size());
}

std::string echoed(const std::string& forward, const std::string& msg) {
  ConnPtr c = publicConnect(forward);
  if (!c) return "<no connection>";
  std::string back = echoedOn(*c, msg);
  c->close();
  return back;
}

SilentNode::SilentNode() {
  auto l = listenTcp("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().text();
  if (!l.ok()) return;
  listener_ = std::move(*l);
  accepter_ = std::thread([this] {
    auto c = listener_->accept();
    if (c.ok()) accepted_.set_value(*c);
  });
}

SilentNode::~SilentNode() {
  // Closing comes first because it ends a pending accept; joining first would hang when nobody
  // ever connected. After a failed listen there is neither listener nor thread.
  if (listener_) listener_->close();
  if (accepter_.joinable()) accepter_.join();
}

std::string SilentNode::address() const {
  return listener_ ? listener_->addr().address : "127.0.0.1:9";
}

bool SilentNode::waitAccepted(std::chrono::milliseconds limit) {
  return connection_.wait_for(limit) == std::future_status::ready;
}

std::unique_ptr<Stack> Stack::start(TunnelStackOptions opts) {
  if (opts.apiKey.empty()) opts.apiKey = kAPIKey;
  if (opts.banner.empty()) opts.banner = "Welcome to the test node";
  std::unique_ptr<Stack> s(new Stack());
  auto stack = TunnelStack::start(opts);
  if (!stack.ok()) {
    ADD_FAILURE() << stack.error().text();
    return nullptr;
  }
  s->stack_ = std::move(*stack);
  return s;
}

Options Stack::options(EventLog& log) const {
  Options o;
  o.APIKey = kAPIKey;
  o.Protocol = "http";
  o.ServerURL = stack_->controlPlaneURL();
  o.ClientName = "drel-test/1";
  o.OnEvent = log.callback();
  return o;
}

TunnelTuning Stack::tuning() {
  TunnelTuning t;
  t.keepAliveInterval = 200ms;
  t.keepAliveTimeout = 1s;
  t.backoffUnit = 20ms;
  t.nodeDialTimeout = 3s;
  t.handshakeTimeout = 5s;
  t.drainWait = 300ms;
  t.localDialTimeout = 2s;
  t.http.callTimeout = 5000ms;
  // Runs on the tunnel's side and captures this, so the stack must outlive the tunnel. A reconnect
  // overwrites the earlier address.
  t.onForward = [this](const NetAddr& a) {
    std::lock_guard<std::mutex> lk(m_);
    forward_ = a.address;
    cv_.notify_all();
  };
  return t;
}

std::string Stack::forwardAddress() {
  std::lock_guard<std::mutex> lk(m_);
  return forward_;
}

std::string Stack::waitForwardAfter(const std::string& after, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(m_);
  // On timeout the current value is returned anyway, empty or still equal to `after`, so callers
  // must check it.
  cv_.wait_for(lk, limit, [&] { return !forward_.empty() && forward_ != after; });
  return forward_;
}

std::string Stack::waitNodeForward(std::chrono::milliseconds limit) {
  const int port = stack_->waitForwardPort(limit);
  return port == 0 ? std::string() : "127.0.0.1:" + std::to_string(port);
}

int Stack::controlPlanePort() const {
  const std::string url = stack_->controlPlaneURL();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

Forwarding::Forwarding(Stack& s, EventLog& log, std::string addr, TunnelTuning tuning, Options o) {
  // An empty Protocol marks the options as unset, and then they are replaced whole, other fields
  // included.
  if (o.Protocol.empty()) o = s.options(log);
  // Shared with the completion handler, which needs the promise after this constructor has
  // returned.
  auto p = std::make_shared<std::promise<Error>>();
  done = p->get_future();
  asio::co_spawn(loop.io(), forward(std::move(addr), std::move(o), std::move(tuning)),
                 asio::bind_cancellation_slot(stop.slot(), [p](std::exception_ptr e, Error err) {
                   if (e) {
                     p->set_exception(e);
                   } else {
                     p->set_value(std::move(err));
                   }
                 }));
}

Forwarding::~Forwarding() {
  abort();
  // The future is no longer valid once result() has taken its value.
  if (done.valid()) done.wait_for(20s);
}

void Forwarding::close() {
  // A cancellation signal is not thread-safe, so it is emitted through the loop that runs the
  // coroutine.
  loop.run([this] { stop.emit(asio::cancellation_type::total); });
}

void Forwarding::abort() {
  loop.run([this] { stop.emit(asio::cancellation_type::terminal); });
}

std::optional<Duration> Forwarding::endedWithin(Duration limit, TimePoint since) {
  // Waiting does not consume the future, so result() can still follow.
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return Clock::now() - since;
}

Error Forwarding::result(Duration limit) {
  if (done.wait_for(limit) != std::future_status::ready) return Error::make("forward hung");
  // Rethrows an exception from forward, and empties the future, so this can succeed only once.
  return done.get();
}

std::unique_ptr<EchoTunnel> EchoTunnel::start(const std::function<void(TunnelTuning&)>& tune,
                                              TunnelStackOptions opts) {
  auto t = std::make_unique<EchoTunnel>();
  t->stack = Stack::start(std::move(opts));
  if (!t->stack) return nullptr;
  t->echo = EchoService::tcp();
  if (!t->echo) {
    ADD_FAILURE() << "no local echo service";
    return nullptr;
  }
  TunnelTuning tuning = t->stack->tuning();
  // Applied after the stack's settings, so the caller's changes win.
  if (tune) tune(tuning);
  t->run = std::make_unique<Running>(*t->stack, t->log, t->echo->address(), tuning);
  if (!t->log.waitFor("connected")) {
    std::string seen;
    for (const auto& type : t->log.types()) seen += " " + type;
    ADD_FAILURE() << "the tunnel did not come up; events:" << seen;
    return nullptr;
  }
  return t;
}

}  // namespace drel::test
