#include "tests/sdk/stack.h"

#include <gtest/gtest.h>

namespace drel::test {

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
  cv_.wait_for(lk, limit, [&] { return !forward_.empty() && forward_ != after; });
  return forward_;
}

std::unique_ptr<EchoTunnel> EchoTunnel::start(const std::function<void(TunnelTuning&)>& tune) {
  auto t = std::make_unique<EchoTunnel>();
  t->stack = Stack::start();
  if (!t->stack) return nullptr;
  t->echo = EchoService::tcp();
  if (!t->echo) {
    ADD_FAILURE() << "no local echo service";
    return nullptr;
  }
  TunnelTuning tuning = t->stack->tuning();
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
