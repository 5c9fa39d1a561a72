#include "tests/support/relay.h"

#include <thread>

namespace drel::test {

namespace {

using namespace std::chrono_literals;

int portOf(const NetAddr& a) {
  const auto colon = a.address.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(a.address.substr(colon + 1));
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::start(std::function<std::string()> target) {
  auto l = listenTcp("127.0.0.1:0");
  if (!l.ok()) return l.error();
  std::unique_ptr<Relay> r(new Relay);
  r->target_ = std::move(target);
  r->listener_ = std::move(*l);
  r->port_ = portOf(r->listener_->addr());
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

Relay::~Relay() {
  stop();
}

void Relay::stop() {
  std::set<ConnPtr> open;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    open.swap(open_);
  }
  listener_->close();
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& c : open) c->close();
  // A task may still be dialling (at most its dial time-out); it finds the
  // relay stopped and ends.
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, 10s, [this] { return active_ == 0; });
}

bool Relay::track(const ConnPtr& c) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  open_.insert(c);
  return true;
}

void Relay::untrack(const ConnPtr& c) {
  std::lock_guard lock(mu_);
  open_.erase(c);
}

void Relay::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c.ok()) return;  // closed by stop()
    if (!track(*c)) {
      (*c)->close();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    // stop() waits for every relay thread through the count.
    std::thread([this, in = *c] {
      relay(in);
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

// Runs on a thread of its own; stop() closes its connections, which ends it.
void Relay::relay(ConnPtr in) {
  const std::string to = target_();
  auto out = to.empty() ? Result<ConnPtr>(Error::make("nothing to relay to yet")) : dialTcp(to, 5s);
  if (!out.ok() || !track(*out)) {
    if (out.ok()) (*out)->close();
    in->close();
    untrack(in);
    return;
  }
  ConnPtr o = *out;
  // Whichever direction ends first closes both, which ends the other.
  std::thread back([in, o] {
    copyStream(*in, *o);
    in->close();
    o->close();
  });
  copyStream(*o, *in);
  in->close();
  o->close();
  back.join();
  untrack(in);
  untrack(o);
}

}  // namespace drel::test
