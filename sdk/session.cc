// One attempt of a tunnel to be online: connect call, SSH connection,
// keepalive, remote forward, node events, and the hand-out of forwarded
// connections until the connection ends. Also the failure machinery that
// the session's tasks share and the graceful close.

#include "sdk/base/task.h"
#include "sdk/tunnel_internal.h"

namespace drel {

namespace {

// Values shared by one session and the tasks it starts.
struct SessionState {
  explicit SessionState(std::shared_ptr<ssh::Client> c) : client(std::move(c)) {}

  // The first call records its error, closes `dead` and closes the SSH
  // connection; later calls do nothing.
  void fail(const Error& e) {
    once.call([&] {
      {
        std::lock_guard<std::mutex> lk(recordedMu);
        recorded = e;
      }
      dead.close();
      client->close();
    });
  }
  // Valid once `dead` is closed.
  Error recordedError() {
    std::lock_guard<std::mutex> lk(recordedMu);
    return recorded;
  }

  std::shared_ptr<ssh::Client> client;
  Once once;
  Signal dead;
  std::mutex recordedMu;
  Error recorded;

  std::mutex mu;  // guards active and closing
  std::int64_t active = 0;
  bool closing = false;
};

// The last keepalive exchange of a graceful close, then the end.
void drain(const std::shared_ptr<SessionState>& st, Duration wait) {
  Signal reply;
  // Without a task for the request, the wait below just runs out.
  (void)go([client = st->client, reply] {
    client->sendRequest(kKeepAliveRequest);
    reply.close();
  });
  select(onClosed(reply), onClosed(st->dead), onTimeout(wait));
  st->fail(ErrClosed());
}

}  // namespace

std::pair<bool, Error> Tunnel::session(const Scope& scope) {
  auto [sessionScope, endSession] = scope.withCancel();
  Watch closeWatch = afterEnd(closeCtx, endSession);
  const auto early = [&, endSession = endSession](Error e) {
    closeWatch.stop();
    endSession();
    return std::pair<bool, Error>{false, std::move(e)};
  };

  connectRequest req = connectRequest::base();
  req.ClientName = o.ClientName;
  req.ForwardsTo = forwardsTo;
  req.Protocol = o.Protocol;
  req.Location = o.Location;
  req.Subdomain = o.Subdomain;
  req.Domain = o.Domain;
  req.Token = o.APIKey;
  req.PortOrAlias = o.Port;
  req.TunnelSessionID = sessionID;
  req.ProxyProtocol = o.ProxyProtocol;
  req.CidrAllowList = o.CIDRAllow;
  req.CidrDenyList = o.CIDRDeny;
  connectResponse answer;
  if (Error e =
          postJSON(sessionScope, *hc, o.ServerURL, "/v1/connect", o.ClientName, req, &answer)) {
    return early(e);
  }
  sessionID = answer.TunnelSessionID;
  if (!answer.Banner.empty() && !bannerShown) {
    bannerShown = true;
    Event ev;
    ev.Type = EventType(EventBanner);
    ev.Message = answer.Banner;
    emit(std::move(ev));
  }

  auto transport = dial(sessionScope, answer, *tuning);
  if (!transport.ok()) return early(transport.error());

  auto st = std::make_shared<SessionState>(ssh::startClient(std::move(*transport)));
  const FailFn fail = [st](Error e) { st->fail(e); };
  Watch scopeWatch = afterEnd(scope, [st, scope] { st->fail(scope.err()); });
  const auto late = [&, endSession = endSession](bool up, Error e) {
    st->fail({});
    scopeWatch.stop();
    closeWatch.stop();
    endSession();
    return std::pair<bool, Error>{up, std::move(e)};
  };

  // A session without its helper tasks fails; the supervisor tries again.
  if (!go([client = st->client, interval = keepAliveInterval, window = keepAliveTimeout,
           dead = st->dead, fail] { keepAlive(client, interval, window, dead, fail); })) {
    st->fail(errNoTask());
  }

  // Graceful close: once the close scope ends, nothing new is counted, and
  // the session ends when the last counted connection is released.
  const bool watching = go([st, closeDone = closeCtx.done()] {
    if (select(onClosed(st->dead), onClosed(closeDone)) == 0) return;
    std::int64_t n;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->closing = true;
      n = st->active;
    }
    if (n == 0) st->fail(ErrClosed());
  });
  if (!watching) st->fail(errNoTask());
  const Duration drainWait = tuning->drainWait;
  const std::function<void()> release = [st, drainWait] {
    bool last;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      last = st->active-- == 1 && st->closing;
    }
    if (last && !go([st, drainWait] { drain(st, drainWait); })) drain(st, drainWait);
  };

  auto listener = st->client->listenTcp("127.0.0.1:0");
  if (!listener.ok()) {
    if (st->dead.closed()) return late(false, st->recordedError());
    return late(false, errorf("drel: remote forward: %w", {listener.error()}));
  }

  if (tuning->onForward) tuning->onForward((*listener)->addr());

  Signal eventsFinished;
  if (!go([self = shared_from_this(), client = st->client, fail, eventsFinished] {
        self->events(client, fail);
        eventsFinished.close();
      })) {
    fail(errNoTask());
    eventsFinished.close();
  }

  const std::string publicURL = answer.publicURL(o.Protocol);
  url.store(std::make_shared<const std::string>(publicURL));
  Event ev;
  ev.URL = publicURL;
  if (everUp) {
    ev.Type = EventType(EventReconnected);
    emit(std::move(ev));
  } else {
    everUp = true;
    ev.Type = EventType(EventConnected);
    emit(std::move(ev));
    ready.close();
  }

  Error acceptErr;
  for (;;) {
    auto c = (*listener)->accept();
    if (!c.ok()) {
      acceptErr = c.error();
      break;
    }
    {
      std::unique_lock<std::mutex> lk(st->mu);
      if (st->closing) {
        lk.unlock();
        (*c)->close();
        continue;
      }
      ++st->active;
    }
    ConnPtr handout = trackedConn(std::move(*c), release);
    if (tuning->pipeInSession) {
      // Without a task for it the connection is dropped; the tunnel goes on.
      if (!go([self = shared_from_this(), handout] { self->pipe(handout, self->forwardsTo); })) {
        handout->close();
      }
      continue;
    }
    if (forwardsTo.empty()) handout = bridge(std::move(handout));
    if (select(onSend(conns, handout), onClosed(closeCtx.done()), onClosed(st->dead)) != 0) {
      handout->close();
    }
  }

  eventsFinished.waitFor(tuning->eventsWait);
  st->fail(errorf("drel: connection to node lost: %w", {acceptErr}));
  return late(true, st->recordedError());
}

}  // namespace drel
