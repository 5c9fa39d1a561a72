#include "tests/sdk/stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "sdk/base/json_write.h"

namespace drel::test {

std::unique_ptr<Stack> Stack::start(std::string eventsScript) {
  std::unique_ptr<Stack> s(new Stack());
  char tmpl[] = "/tmp/drel-stack-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  ::chmod(tmpl, 0755);  // the node's command runs as the test user
  const std::string events = s->dir_ + "/events";
  std::ofstream(events).flush();
  ::chmod(events.c_str(), 0644);
  if (eventsScript.empty()) {
    eventsScript = "#!/bin/sh\nexec tail -n +1 -s 0.05 -f " + events + "\n";
  }
  SshdOptions opts;
  opts.forceCommandScript = eventsScript;
  auto sshd = Sshd::start(opts);
  if (!sshd.ok()) {
    ADD_FAILURE() << sshd.error().text();
    return nullptr;
  }
  s->sshd_ = std::move(*sshd);
  Stack* self = s.get();
  auto cp = HTTPServer::start([self](const HTTPRequest& r) {
    const int n = self->calls_++;
    Script script;
    {
      std::lock_guard<std::mutex> lk(self->m_);
      script = self->script_;
    }
    if (script) {
      if (auto reply = script(r, n)) return *reply;
    }
    HTTPReply a;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = self->answer(n);
    return a;
  });
  if (!cp.ok()) {
    ADD_FAILURE() << cp.error().text();
    return nullptr;
  }
  s->cp_ = std::move(*cp);
  return s;
}

void Stack::sendEvent(const std::string& line) {
  std::ofstream(dir_ + "/events", std::ios::app) << line << "\n";
}

std::string Stack::answer(int n) const {
  JSONWriter w;
  w.beginObject();
  w.field("tunnel_session_id", "sess-" + std::to_string(n + 1));
  w.field("token", sshd_->password());
  w.field("address", sshd_->address());
  w.field("banner", banner);
  w.field("public_url", "https://t" + std::to_string(n + 1) + ".example.test");
  w.key("host_keys");
  w.beginArray();
  for (const auto& k : sshd_->hostKeys()) {
    w.beginObject();
    w.field("key", k);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.str();
}

Options Stack::options(EventLog& log) const {
  Options o;
  o.APIKey = "test-api-key-0123";
  o.Protocol = "http";
  o.ServerURL = serverURL();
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

}  // namespace drel::test
