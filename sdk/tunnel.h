#pragma once
// One tunnel's state, in one place: the caller's options, what the
// supervisor keeps between sessions, the event thread, the figures, and
// what the caller has asked for (a graceful close, or the end at once).
//
// A tunnel lives on one executor (a strand where several threads run the
// caller's): the supervisor, its sessions and every connection they carry
// are coroutines there, so nothing here is locked. forward() runs it;
// supervisor.cc keeps it online; session.cc is one attempt to be online.

#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <drel/drel.h>
#include "sdk/api.h"
#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/event_thread.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/mux.h"
#include "sdk/tunnel_stats.h"

namespace drel {

using namespace std::chrono_literals;

// Time settings and limits of a tunnel. The defaults are the product's;
// tests shorten them.
struct TunnelTuning {
  Duration keepAliveInterval = 5s;    // keepalive period
  Duration keepAliveTimeout = 15s;    // keepalive liveness window
  Duration backoffUnit = 1s;          // initial back-off base and smallest delay
  Duration nodeDialTimeout = 10s;     // TCP connect to the node, its name lookup included
  Duration handshakeTimeout = 10s;    // SSH handshake deadline
  Duration eventsWait = 1s;           // wait for the node event reader at the end
  Duration closeWait = 10s;           // open connections of a graceful close
  Duration drainWait = 1s;            // last keepalive exchange of a graceful close
  Duration localDialTimeout = 10s;    // connect to the local service
  Duration channelOpenTimeout = 10s;  // the node confirms the event channel
  Duration execTimeout = 10s;         // the node answers the "events" command
  std::size_t eventBacklog = 64;      // events waiting for OnEvent before emitters wait
  HTTPClientSettings http;
  ssh::MuxLimits ssh;
  // Narrows the SSH algorithms (tests); empty lists keep the defaults.
  std::function<void(ssh::ClientConfig&)> sshConfig;
  // Learns the node-side address of every remote forward (tests connect
  // there as the public client would).
  std::function<void(const NetAddr&)> onForward;
};

// What the caller has asked of a running tunnel. Each asks more than the
// one before it, and a request never goes back.
enum class StopRequest {
  None,
  Close,  // the graceful close: the open public connections end first
  Now,    // the end at once
};

// The request that a cancellation of the tunnel's coroutine stands for:
// total asks for the graceful close, terminal and partial for the end at
// once, anything else for nothing.
StopRequest stopRequestFor(asio::cancellation_type type);

class Tunnel {
 public:
  // `o` has been checked and completed (checkOptions); `figures` are the
  // tunnel's for its whole life.
  Tunnel(const Executor& ex, Options o, std::string forwardsTo, TunnelTuning tuning,
         TunnelFigures figures);

  // Hands the event to the event thread (EventThread::deliver).
  Awaitable<void> emit(Event ev);

  // --- Stopping. forward() asks (the caller's cancellation, the start-up
  // time limit); the supervisor and the session race what they wait for
  // against stopAsked(): `co_await (sleepFor(delay) || t->stopAsked())`.
  void ask(StopRequest r);
  StopRequest stopRequest() const { return stop_; }
  // Returns the request once one beyond `beyond` has been made, at once if
  // it has; StopRequest::None when the waiting coroutine is cancelled
  // first.
  Awaitable<StopRequest> stopAsked(StopRequest beyond = StopRequest::None);

  // --- What the supervisor keeps between sessions. Each change is named
  // for what happened; the session and the supervisor make them on the
  // tunnel's executor.
  // The session id that the next connect call resumes; empty before the
  // first answer.
  const std::string& sessionID() const { return sessionID_; }
  bool everUp() const { return everUp_; }
  bool bannerShown() const { return bannerShown_; }
  // The latest session's error, unless the caller's stop ended it.
  const Error& lastError() const { return lastErr_; }
  // A connect answer came: the next call resumes the session it names.
  void answered(std::string sessionID) { sessionID_ = std::move(sessionID); }
  // The banner went out: no other is shown in the tunnel's life.
  void showedBanner() { bannerShown_ = true; }
  // A session came up at `url`: "connected" the first time, "reconnected"
  // after that, for the caller.
  Event wentUp(std::string url);
  // A session (or an attempt at one) ended with `err`.
  void lostSession(Error err);

  // The figures for the caller (o.Stats, or the tunnel's own).
  TunnelFigures& figures() { return figures_; }

  // Set at the start, then fixed.
  const Executor ex;
  const Options o;
  const std::string forwardsTo;
  const TunnelTuning tuning;
  const std::shared_ptr<HTTPClient> hc;
  EventThread events;

 private:
  TunnelFigures figures_;
  StopRequest stop_ = StopRequest::None;
  Notifier stopChanged_;
  std::string sessionID_;
  Error lastErr_;
  bool everUp_ = false;
  bool bannerShown_ = false;
};

// Checks the options and fills in their defaults. The first failed check
// decides the error.
Error checkOptions(Options& o);

}  // namespace drel
