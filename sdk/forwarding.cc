// The consumer side of a tunnel: Forward runs the tunnel, and the session
// pipes each public connection to the local service.

#include "sdk/forwarding.h"

#include <asio/io_context.hpp>

#include "sdk/base/net.h"
#include "sdk/drel_asio.h"
#include "sdk/ssh/splice.h"

namespace drel {

Awaitable<Error> forward(Scope scope, std::string addr, Options options, TunnelTuning tuning) {
  tuning.pipeInSession = true;
  auto t = co_await listen(scope, addr, std::move(options), std::move(tuning));
  if (!t.ok()) co_return t.error();
  std::shared_ptr<Tunnel> tunnel = *t;
  // The session pipes every connection itself, so nothing comes out of
  // Accept: it returns when the tunnel ends.
  Error err;
  for (;;) {
    auto c = co_await tunnel->Accept();
    if (!c.ok()) {
      err = c.error();
      break;
    }
    (*c)->close();
  }
  tunnel->Close();
  co_await tunnel->wait();
  co_return err.is(ErrClosed()) ? Error{} : err;
}

asio::awaitable<Error> ForwardAsync(Scope scope, std::string addr, Options options) {
  auto [inner, cancel] = scope.withCancel();
  // Named: GCC 12 destroys an aggregate made inside a co_await's expression
  // twice.
  TunnelTuning tuning;
  co_return co_await shielded(forward(inner, std::move(addr), std::move(options), tuning), cancel);
}

Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning) {
  asio::io_context io(1);
  Error result;
  asio::co_spawn(io, forward(scope, std::string(addr), std::move(options), tuning),
                 [&result](std::exception_ptr e, Error err) {
                   result = e ? Error::make("drel: the tunnel ended abnormally") : std::move(err);
                 });
  io.run();
  return result;
}

Error Forward(const Scope& scope, std::string_view addr, Options options) {
  return Forward(scope, addr, std::move(options), TunnelTuning{});
}

Awaitable<void> pipe(std::shared_ptr<Tunnel> t, ssh::Forwarded f, std::function<void()> release) {
  // Whatever way this ends (a cancellation too), both sides close and the
  // session learns of it once.
  struct Done {
    ssh::Channel& ch;
    std::function<void()> release;
    ~Done() {
      ch.close();
      release();
    }
  } done{*f.channel, std::move(release)};

  constexpr std::string_view kUnix = "unix://";
  const std::string& addr = t->forwardsTo;
  const Duration timeout = t->tuning.localDialTimeout;
  // (Not a conditional expression: GCC 12 mishandles co_await in one.)
  Result<Socket> local = errConnClosed();
  if (addr.starts_with(kUnix)) {
    local = co_await dialUnix(addr.substr(kUnix.size()), timeout);
  } else {
    local = co_await dialTcp(addr, timeout);
  }
  if (!local.ok()) {
    Event ev;
    ev.Type = EventType(EventLocalError);
    ev.Err = local.error();
    t->emit(std::move(ev));
    co_return;
  }
  co_await ssh::splice(*f.channel, *local);
  asio::error_code ec;
  local->close(ec);
}

}  // namespace drel
