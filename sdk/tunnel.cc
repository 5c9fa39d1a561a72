// Start-up, the tunnel's accessors, Accept, Close and the event path.

#include <cstdlib>

#include "sdk/base/task.h"
#include "sdk/base/utf8.h"
#include "sdk/tunnel_internal.h"

namespace drel {

#ifndef DREL_DEFAULT_SERVER_URL
#define DREL_DEFAULT_SERVER_URL "https://api.drel.dev"
#endif
const char* const defaultServerURL = DREL_DEFAULT_SERVER_URL;

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool hasControlCharacter(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.valid && (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Checks the options and fills in their defaults.
Error checkOptions(Options& o) {
  if (o.APIKey.empty()) o.APIKey = envValue("DREL_API_KEY");
  if (o.APIKey.empty()) {
    return Error::make("drel: API key is required: set Options.APIKey or DREL_API_KEY");
  }
  if (o.Protocol != "http" && o.Protocol != "tcp") {
    return errorf("drel: unsupported protocol %q", {o.Protocol});
  }
  if (o.ServerURL.empty()) o.ServerURL = defaultServerURL;
  if (Error e = checkServerURL(o.ServerURL)) return e;
  if (o.ClientName.empty()) o.ClientName = "drelkit/0.1.1";
  if (hasControlCharacter(o.ClientName)) {
    return Error::make("drel: ClientName must not contain control characters");
  }
  return {};
}

}  // namespace

Tunnel::Tunnel() = default;
Tunnel::~Tunnel() = default;

Result<std::shared_ptr<Tunnel>> listen(const Scope& scope, std::string_view forwardsTo,
                                       Options options, const TunnelTuning& tuning) {
  if (Error e = checkOptions(options)) return e;

  std::shared_ptr<Tunnel> t(new Tunnel());
  auto [supScope, cancel] = scope.withCancel();
  auto [closeCtx, closeFn] = Scope::root().withCancel();
  t->o = std::move(options);
  t->forwardsTo = std::string(forwardsTo);
  t->hc = newHTTPClient(t->o.TLSConfig, tuning.http);
  t->cancel = cancel;
  t->closeCtx = closeCtx;
  t->closeFn = closeFn;
  t->keepAliveInterval = tuning.keepAliveInterval;
  t->keepAliveTimeout = tuning.keepAliveTimeout;
  t->tuning = std::make_unique<TunnelTuning>(tuning);

  if (!go([t, supScope = supScope] { t->run(supScope); })) {
    cancel();
    closeFn();
    return errNoTask();
  }

  const Duration timeout = t->o.ConnectTimeout;
  std::optional<TimePoint> timer;
  if (timeout > Duration::zero()) {
    timer = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  const int which = timer ? select(onClosed(t->ready), onTime(*timer), onClosed(t->done))
                          : select(onClosed(t->ready), onClosed(t->done));
  if (which == 0) return t;
  if (timer && which == 1) {
    if (t->ready.closed()) return t;
    t->cancel();
    t->done.wait();
    return t->startError(
        errorf("drel: tunnel did not come up within %s: %w", {timeout, errDeadlineExceeded()}));
  }
  // The supervisor finished before the tunnel came up.
  if (Error se = scope.err()) return t->startError(errorf("drel: %w", {se}));
  return t->err;
}

Error Tunnel::startError(Error e) {
  if (!lastErr) return e;
  return errorf("%w (last attempt: %w)", {e, lastErr});
}

Error Tunnel::Close() {
  closeFn();
  return {};
}

Result<ConnPtr> Tunnel::Accept() {
  if (closeCtx.ended()) return ErrClosed();
  std::optional<ConnPtr> c;
  switch (select(onClosed(done), onClosed(closeCtx.done()), onRecv(conns, c))) {
    case 0:
      return err;
    case 1:
      return ErrClosed();
    default:
      return *c;
  }
}

std::string Tunnel::URL() const {
  auto u = url.load();
  return u ? *u : std::string();
}

NetAddr Tunnel::Addr() const {
  return {o.Protocol, URL()};
}

void Tunnel::emit(Event ev) {
  if (!o.OnEvent) return;
  std::lock_guard<std::mutex> lk(emitMu);
  // The callback is the caller's code: whatever it throws stops at this
  // line, so the task that reported the event goes on.
  try {
    o.OnEvent(std::move(ev));
  } catch (...) {
  }
}

void Tunnel::finish(Error e) {
  doneOnce.call([&] {
    err = std::move(e);
    done.close();
    cancel();
  });
}

}  // namespace drel
