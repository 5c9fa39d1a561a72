// One attempt of a tunnel to be online, read top to bottom: ask the control
// plane, dial the node, then serve with the helpers beside it. The helpers
// and the public connections run in the session's task groups, which it
// waits for, so nothing outlives it.

#include "sdk/session.h"

#include "sdk/base/text.h"
#include "sdk/node_events.h"
#include "sdk/node_link.h"
#include "sdk/pipe.h"
#include "sdk/ssh/client.h"

namespace drel {

namespace {

// Values shared by one session and its helpers.
struct SessionState : std::enable_shared_from_this<SessionState> {
  SessionState(std::shared_ptr<Tunnel> tunnel, std::unique_ptr<ssh::Client> c, connectResponse a)
      : t(std::move(tunnel)),
        client(std::move(c)),
        answer(std::move(a)),
        dead(t->ex),
        served(t->ex),
        tasks(t->ex),
        pipes(t->ex) {}

  // The first call records its error, sets `dead` and closes the SSH
  // connection; later calls do nothing.
  void fail(const Error& e) {
    if (failed) return;
    failed = true;
    recorded = e;
    dead.set();
    client->close();
  }

  // The graceful close: nothing new is counted from now on, and the
  // session ends once the last counted connection is released, or when
  // their time is up.
  void close();
  // A counted connection ended. The last one of a graceful close starts
  // the final keepalive exchange.
  void release();

  const std::shared_ptr<Tunnel> t;
  const std::unique_ptr<ssh::Client> client;
  const connectResponse answer;
  Signal dead;
  bool failed = false;
  Error recorded;  // valid once `dead` is set
  std::int64_t active = 0;
  bool closing = false;
  bool ended = false;  // the session is winding down its tasks
  bool up = false;     // the remote forward succeeded
  Error result;        // why the session ended, once `served` is set
  Signal served;       // the helpers have ended
  // The helpers, the node event reader and the graceful close's own; and
  // the public connections, apart, so that a graceful close can cut them.
  TaskGroup tasks;
  TaskGroup pipes;
};

// The last keepalive exchange of a graceful close, then the end.
Awaitable<void> drain(std::shared_ptr<SessionState> st) {
  co_await within(st->client->sendRequest(std::string(kKeepAliveRequest)), st->t->tuning.drainWait);
  st->fail(ErrClosed());
}

void SessionState::release() {
  t->figures().closed();
  const bool last = active-- == 1 && closing;
  if (last && !ended) tasks.spawn(drain(shared_from_this()));
}

// The open connections of a graceful close get closeWait to end; then they
// are cut, and the last one's release starts the drain.
Awaitable<void> cutAfterCloseWait(std::shared_ptr<SessionState> st) {
  const Error waited = co_await within(st->dead.wait(), st->t->tuning.closeWait);
  if (waited.is(errTimeout()) && !st->ended) st->pipes.cancelAll();
}

void SessionState::close() {
  if (closing || failed) return;
  closing = true;
  if (active == 0) {
    fail(ErrClosed());
    return;
  }
  tasks.spawn(cutAfterCloseWait(shared_from_this()));
}

Awaitable<void> readEvents(std::shared_ptr<SessionState> st, Signal finished) {
  // Named: GCC 12 destroys a closure made inside a co_await's expression
  // twice, which would let go of `st` once too often.
  std::function<void(Error)> fail = [st](Error e) { st->fail(e); };
  co_await events(st->t, *st->client, std::move(fail));
  finished.set();
}

// The remote forward, the node's events, the "connected" report, and a
// pipe for every forwarded connection until the connection ends.
Awaitable<void> serve(std::shared_ptr<SessionState> st) {
  const std::shared_ptr<Tunnel>& t = st->t;
  auto listener = co_await st->client->listenTcp("127.0.0.1:0");
  if (!listener.ok()) {
    st->result =
        st->dead.isSet() ? st->recorded : errorf("drel: remote forward: %w", {listener.error()});
    st->fail({});
    co_return;
  }
  if (t->tuning.onForward) t->tuning.onForward((*listener)->addr());

  Signal eventsFinished(t->ex);
  st->tasks.spawn(readEvents(st, eventsFinished));

  st->up = true;
  co_await t->emit(t->wentUp(st->answer.publicURL(t->o.Protocol)));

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
    ++st->active;
    t->figures().accepted();
    std::function<void()> release = [st] { st->release(); };
    st->pipes.spawn(pipe(t, std::move(*c), std::move(release)));
  }

  co_await within(eventsFinished.wait(), t->tuning.eventsWait);
  st->fail(errorf("drel: connection to node lost: %w", {acceptErr}));
  st->result = st->recorded;
}

// The caller's stop: the graceful close, during which the end at once may
// still be asked for, or the end at once.
Awaitable<void> answerStop(std::shared_ptr<SessionState> st) {
  StopRequest asked = co_await st->t->stopAsked();
  if (asked == StopRequest::Close) {
    st->close();
    asked = co_await st->t->stopAsked(StopRequest::Close);
  }
  if (asked == StopRequest::Now) st->fail(ErrCanceled());
}

// The close watcher: answers the caller's stop until the session has
// failed.
Awaitable<void> watchStop(std::shared_ptr<SessionState> st) {
  co_await (st->dead.wait() || answerStop(st));
}

// The SSH connection's reads and writes, the keepalive, the serving and
// the close watcher, until the connection ends.
Awaitable<void> runHelpers(std::shared_ptr<SessionState> st) {
  const TunnelTuning& tuning = st->t->tuning;
  // Named, not made in the co_await's expression: see readEvents.
  std::function<void(Error)> fail = [st](Error e) { st->fail(e); };
  co_await (st->client->run() &&
            keepAlive(*st->client, tuning.keepAliveInterval, tuning.keepAliveTimeout, st->dead,
                      std::move(fail), st->t->figures()) &&
            serve(st) && watchStop(st));
  st->served.set();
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
  req.TunnelSessionID = t.sessionID();
  req.ProxyProtocol = t.o.ProxyProtocol;
  req.CidrAllowList = t.o.CIDRAllow;
  req.CidrDenyList = t.o.CIDRDeny;
  return req;
}

}  // namespace

Awaitable<std::pair<bool, Error>> session(std::shared_ptr<Tunnel> t) {
  // A stop of the caller's abandons the connect call and the dial; once the
  // session serves, its close watcher answers it.
  connectResponse answer;
  const connectRequest request = requestFor(*t);
  const TimePoint callStart = Clock::now();
  auto called = co_await (postJSON(*t->hc, t->o.ServerURL, "/v1/connect", t->o.ClientName, request,
                                   !t->everUp(), &answer) ||
                          t->stopAsked());
  t->figures().controlPlaneCall(Clock::now() - callStart);
  if (called.index() == 1) co_return std::pair{false, ErrClosed()};
  if (const Error& e = std::get<0>(called)) co_return std::pair{false, e};
  t->answered(answer.TunnelSessionID);
  if (!answer.Banner.empty() && !t->bannerShown()) {
    t->showedBanner();
    Event ev;
    ev.Type = EventType::Banner;
    ev.Message = answer.Banner;
    co_await t->emit(std::move(ev));
  }

  auto dialled = co_await (dial(answer, t->tuning) || t->stopAsked());
  wipe(answer.Token);  // the node's password, needed no more
  if (dialled.index() == 1) co_return std::pair{false, ErrClosed()};
  auto& transport = std::get<0>(dialled);
  if (!transport.ok()) co_return std::pair{false, transport.error()};

  auto st = std::make_shared<SessionState>(
      t, std::make_unique<ssh::Client>(std::move(*transport), t->tuning.ssh, t->figures().ssh()),
      std::move(answer));
  st->tasks.spawn(runHelpers(st));
  co_await st->served.wait();
  st->ended = true;
  // The connection has ended: what it carried ends with it; a dial of the
  // local service still under way is abandoned.
  st->pipes.cancelAll();
  st->tasks.cancelAll();
  co_await st->pipes.join();
  co_await st->tasks.join();
  co_return std::pair{st->up, st->result};
}

}  // namespace drel
