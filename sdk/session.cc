// One attempt of a tunnel to be online, read top to bottom: ask the control
// plane, dial the node, then serve with the helpers beside it. The helpers
// run in one group that the session waits for, so nothing outlives it.

#include "sdk/session.h"

#include "sdk/base/text.h"
#include "sdk/forwarding.h"
#include "sdk/node_events.h"
#include "sdk/node_link.h"
#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/client.h"
#include "sdk/wrappers.h"

namespace drel {

namespace {

// Values shared by one session and its helpers.
struct SessionState : std::enable_shared_from_this<SessionState> {
  SessionState(const Executor& ex, std::unique_ptr<ssh::Client> c, Duration drain)
      : client(std::move(c)), dead(ex), tasks(ex), drainWait(drain) {}

  // The first call records its error, sets `dead` and closes the SSH
  // connection; later calls do nothing.
  void fail(const Error& e) {
    if (failed) return;
    failed = true;
    recorded = e;
    dead.set();
    client->close();
  }

  // A counted connection was closed. The last one of a graceful close
  // starts the final keepalive exchange.
  void release();

  std::unique_ptr<ssh::Client> client;
  Signal dead;
  bool failed = false;
  Error recorded;  // valid once `dead` is set
  std::int64_t active = 0;
  bool closing = false;
  bool ended = false;  // the session has returned
  // The connections the session pipes or bridges, and the drain.
  TaskGroup tasks;
  Duration drainWait;
};

// The last keepalive exchange of a graceful close, then the end.
Awaitable<void> drain(std::shared_ptr<SessionState> st) {
  co_await (st->dead.wait() || sleepFor(st->drainWait) ||
            st->client->sendRequest(std::string(kKeepAliveRequest)));
  st->fail(ErrClosed());
}

void SessionState::release() {
  const bool last = active-- == 1 && closing;
  if (last && !ended) tasks.spawn(drain(shared_from_this()));
}

// The SSH connection's reads and writes, until it ends.
Awaitable<void> serveConnection(std::shared_ptr<SessionState> st) {
  co_await st->client->run();
}

// The end of the supervisor's scope fails the session; closing the tunnel
// goes through the close watch instead.
Awaitable<void> watchScope(std::shared_ptr<SessionState> st, Scope scope) {
  auto r = co_await (st->dead.wait() || scopeEnd(scope));
  if (r.index() == 1) st->fail(std::get<1>(r));
}

// Graceful close: once the close scope ends, nothing new is counted, and
// the session ends when the last counted connection is released.
Awaitable<void> watchClose(std::shared_ptr<SessionState> st, Scope closeCtx) {
  auto r = co_await (st->dead.wait() || scopeEnd(closeCtx));
  if (r.index() == 0) co_return;
  st->closing = true;
  if (st->active == 0) st->fail(ErrClosed());
}

Awaitable<void> readEvents(std::shared_ptr<Tunnel> t, std::shared_ptr<SessionState> st,
                           Signal finished) {
  // Named: GCC 12 destroys a closure made inside a co_await's expression
  // twice, which would let go of `st` once too often.
  std::function<void(Error)> fail = [st](Error e) { st->fail(e); };
  co_await events(t, *st->client, std::move(fail));
  finished.set();
}

// Hands a forwarded connection out: piped by the session itself, or put
// through the tunnel's queue to Accept.
Awaitable<void> handOut(std::shared_ptr<Tunnel> t, std::shared_ptr<SessionState> st,
                        ssh::Forwarded f) {
  ++st->active;
  std::function<void()> release = [st] { st->release(); };
  if (t->tuning.pipeInSession) {
    st->tasks.spawn(pipe(t, std::move(f), std::move(release)));
    co_return;
  }
  ConnPtr handout = trackedConn(std::make_shared<ssh::ChannelConn>(
                                    std::move(f.channel), std::move(f.local), std::move(f.remote)),
                                std::move(release));
  if (t->forwardsTo.empty()) handout = bridge(handout, st->tasks);
  const asio::error_code none;
  auto r = co_await (t->conns.async_send(none, handout, asTuple) || scopeEnd(t->closeCtx) ||
                     st->dead.wait());
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) handout->close();
}

// The remote forward, the node's events, the "connected" report, and the
// accept loop until the connection ends.
Awaitable<void> serve(std::shared_ptr<Tunnel> t, std::shared_ptr<SessionState> st,
                      const connectResponse& answer, bool& up, Error& result) {
  auto listener = co_await st->client->listenTcp("127.0.0.1:0");
  if (!listener.ok()) {
    result =
        st->dead.isSet() ? st->recorded : errorf("drel: remote forward: %w", {listener.error()});
    st->fail({});
    co_return;
  }
  if (t->tuning.onForward) t->tuning.onForward((*listener)->addr());

  Signal eventsFinished(t->ex);
  st->tasks.spawn(readEvents(t, st, eventsFinished));

  t->url = answer.publicURL(t->o.Protocol);
  up = true;
  Event ev;
  ev.URL = t->url;
  if (t->everUp) {
    ev.Type = EventType(EventReconnected);
    t->emit(std::move(ev));
  } else {
    t->everUp = true;
    ev.Type = EventType(EventConnected);
    t->emit(std::move(ev));
    t->ready.set();
  }

  Error acceptErr;
  for (;;) {
    auto c = co_await (*listener)->accept();
    if (!c.ok()) {
      acceptErr = c.error();
      break;
    }
    if (st->closing) {
      c->channel->close();
      continue;
    }
    co_await handOut(t, st, std::move(*c));
  }

  co_await (eventsFinished.wait() || sleepFor(t->tuning.eventsWait));
  st->fail(errorf("drel: connection to node lost: %w", {acceptErr}));
  result = st->recorded;
}

connectRequest requestFor(const Tunnel& t) {
  connectRequest req = connectRequest::base();
  req.ClientName = t.o.ClientName;
  req.ForwardsTo = t.forwardsTo;
  req.Protocol = t.o.Protocol;
  req.Location = t.o.Location;
  req.Subdomain = t.o.Subdomain;
  req.Domain = t.o.Domain;
  req.Token = t.o.APIKey;
  req.PortOrAlias = t.o.Port;
  req.TunnelSessionID = t.sessionID;
  req.ProxyProtocol = t.o.ProxyProtocol;
  req.CidrAllowList = t.o.CIDRAllow;
  req.CidrDenyList = t.o.CIDRDeny;
  return req;
}

}  // namespace

Awaitable<std::pair<bool, Error>> session(std::shared_ptr<Tunnel> t, Scope scope) {
  // The session's own scope also ends when the tunnel is closed, and when
  // the session returns.
  auto [sessionScope, endSession] = scope.withCancel();
  ScopeHook closeHook = t->closeCtx.onEnd(endSession);
  struct End {
    CancelFn fn;
    ~End() { fn(); }
  } end{endSession};

  connectResponse answer;
  if (Error e = co_await postJSON(sessionScope, *t->hc, t->o.ServerURL, "/v1/connect",
                                  t->o.ClientName, requestFor(*t), &answer)) {
    co_return std::pair{false, e};
  }
  t->sessionID = answer.TunnelSessionID;
  if (!answer.Banner.empty() && !t->bannerShown) {
    t->bannerShown = true;
    Event ev;
    ev.Type = EventType(EventBanner);
    ev.Message = answer.Banner;
    t->emit(std::move(ev));
  }

  auto transport = co_await dial(sessionScope, answer, t->tuning);
  wipe(answer.Token);  // the node's password, needed no more
  if (!transport.ok()) co_return std::pair{false, transport.error()};

  auto st = std::make_shared<SessionState>(
      t->ex, std::make_unique<ssh::Client>(std::move(*transport), t->tuning.ssh),
      t->tuning.drainWait);
  bool up = false;
  Error result;
  // Named, not made in the co_await's expression: see readEvents.
  std::function<void(Error)> fail = [st](Error e) { st->fail(e); };
  co_await (serveConnection(st) && watchScope(st, scope) &&
            keepAlive(*st->client, t->tuning.keepAliveInterval, t->tuning.keepAliveTimeout,
                      st->dead, std::move(fail)) &&
            watchClose(st, t->closeCtx) && serve(t, st, answer, up, result));
  st->fail({});
  st->ended = true;
  // The connection has ended: what the session piped ends with it; a dial
  // of the local service still under way is abandoned.
  st->tasks.cancelAll();
  co_await st->tasks.join();
  co_return std::pair{up, result};
}

}  // namespace drel
