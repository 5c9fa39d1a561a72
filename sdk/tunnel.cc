// Start-up, the tunnel's accessors, Accept, Close and the event path.

#include "sdk/tunnel.h"

#include <cstdlib>

#include "sdk/base/text.h"
#include "sdk/base/utf8.h"
#include "sdk/supervisor.h"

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

Tunnel::Tunnel(const Executor& e, Options opts, std::string to, TunnelTuning t)
    : ex(e),
      o(std::move(opts)),
      forwardsTo(std::move(to)),
      tuning(std::move(t)),
      conns(e, 0),
      ready(e),
      done(e),
      stopped(e) {}

Awaitable<Result<std::shared_ptr<Tunnel>>> listen(Scope scope, std::string forwardsTo,
                                                  Options options, TunnelTuning tuning) {
  if (Error e = checkOptions(options)) co_return e;
  if (options.MaxConnections > 0) {
    tuning.ssh.maxChannels = static_cast<std::size_t>(options.MaxConnections);
  }
  if (options.MaxBufferedBytes > 0) {
    tuning.ssh.maxBuffered = static_cast<std::size_t>(options.MaxBufferedBytes);
  }

  const Executor ex = co_await asio::this_coro::executor;
  auto t =
      std::make_shared<Tunnel>(ex, std::move(options), std::move(forwardsTo), std::move(tuning));
  auto [supScope, cancel] = scope.withCancel();
  auto [closeCtx, closeFn] = Scope::root().withCancel();
  t->hc = newHTTPClient(t->o.TLSConfig, t->tuning.http);
  t->cancel = cancel;
  t->closeCtx = closeCtx;
  t->closeFn = closeFn;
  asio::co_spawn(ex, supervise(t, supScope), [t](std::exception_ptr) {
    // A supervisor that ended abnormally still ends the tunnel.
    t->finish(Error::make("drel: the tunnel ended abnormally"));
    t->stopped.set();
  });

  const Duration timeout = t->o.ConnectTimeout;
  int which = 0;
  if (timeout > Duration::zero()) {
    auto r = co_await (t->ready.wait() || sleepUntil(after(timeout)) || t->done.wait());
    which = static_cast<int>(r.index());
  } else {
    auto r = co_await (t->ready.wait() || t->done.wait());
    which = r.index() == 0 ? 0 : 2;
  }
  if (which == 0) co_return t;
  if (which == 1) {
    if (t->ready.isSet()) co_return t;
    t->cancel();
    co_await t->wait();
    co_return t->startError(
        errorf("drel: tunnel did not come up within %s: %w", {timeout, errDeadlineExceeded()}));
  }
  // The supervisor finished before the tunnel came up.
  co_await t->wait();
  if (Error se = scope.err()) co_return t->startError(errorf("drel: %w", {se}));
  co_return t->err;
}

Error Tunnel::startError(Error e) {
  if (!lastErr) return e;
  return errorf("%w (last attempt: %w)", {e, lastErr});
}

Error Tunnel::Close() {
  closeFn();
  return {};
}

Awaitable<void> Tunnel::wait() {
  co_await stopped.wait();
}

Awaitable<Result<ConnPtr>> Tunnel::Accept() {
  if (closeCtx.ended()) co_return ErrClosed();
  auto r = co_await (done.wait() || scopeEnd(closeCtx) || conns.async_receive(asTuple));
  switch (r.index()) {
    case 0:
      co_return err;
    case 1:
      co_return ErrClosed();
    default: {
      auto [ec, c] = std::get<2>(std::move(r));
      if (ec || !c) co_return ErrClosed();
      co_return c;
    }
  }
}

void Tunnel::emit(Event ev) {
  if (!o.OnEvent) return;
  // The callback is the caller's code: whatever it throws stops at this
  // line, so the coroutine that reported the event goes on. Callbacks run
  // one at a time: the tunnel has one thread.
  try {
    o.OnEvent(std::move(ev));
  } catch (...) {
  }
}

void Tunnel::finish(Error e) {
  if (finished) return;
  finished = true;
  err = std::move(e);
  done.set();
  cancel();
}

}  // namespace drel
