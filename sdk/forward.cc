// The consumer side of a tunnel: Forward pipes each public connection to
// the local service.

#include "sdk/base/socket.h"
#include "sdk/base/task.h"
#include "sdk/tunnel_internal.h"

namespace drel {

Error Forward(const Scope& scope, std::string_view addr, Options options) {
  return Forward(scope, addr, std::move(options), TunnelTuning{});
}

Error Forward(const Scope& scope, std::string_view addr, Options options,
              const TunnelTuning& tuning) {
  TunnelTuning own = tuning;
  own.pipeInSession = true;
  auto t = listen(scope, addr, std::move(options), own);
  if (!t.ok()) return t.error();
  std::shared_ptr<Tunnel> tunnel = *t;
  // The session pipes every connection itself, so nothing comes out of
  // Accept: it returns when the tunnel ends.
  Error err;
  for (;;) {
    auto c = tunnel->Accept();
    if (!c.ok()) {
      err = c.error();
      break;
    }
    (*c)->close();
  }
  const Error result = err.is(ErrClosed()) ? Error{} : err;
  tunnel->Close();
  return result;
}

void Tunnel::pipe(ConnPtr conn, const std::string& addr) {
  constexpr std::string_view kUnix = "unix://";
  const Duration timeout = tuning->localDialTimeout;
  auto local = addr.starts_with(kUnix)
                   ? dialUnix(std::string_view(addr).substr(kUnix.size()), timeout)
                   : dialTcp(addr, timeout);
  if (!local.ok()) {
    Event ev;
    ev.Type = EventType(EventLocalError);
    ev.Err = local.error();
    emit(std::move(ev));
    conn->close();
    return;
  }
  ConnPtr lc = *local;
  // One direction runs on a task of its own, the other on this one.
  // Whichever ends first closes both connections, which ends the other:
  // there is no half-close.
  const auto closeBoth = [lc, conn] {
    lc->close();
    conn->close();
  };
  if (go([lc, conn, closeBoth] {
        copyStream(*conn, *lc);
        closeBoth();
      })) {
    copyStream(*lc, *conn);
  }
  closeBoth();
}

}  // namespace drel
