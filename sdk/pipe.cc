// The pipe: one public connection joined to the local service.

#include "sdk/pipe.h"

#include "sdk/base/net.h"
#include "sdk/ssh/splice.h"

namespace drel {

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
    // A dial that the tunnel abandoned (its session ended, or the tunnel
    // was stopped) says nothing about the local service. (Named: GCC 12
    // mishandles a co_await among a call's arguments in some coroutines.)
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cs)) co_return;
    t->figures().localFailure();
    Event ev;
    ev.Type = EventType::LocalError;
    ev.Err = local.error();
    co_await t->emit(std::move(ev));
    co_return;
  }
  co_await ssh::splice(*f.channel, *local);
  asio::error_code ec;
  local->close(ec);
}

}  // namespace drel
