#pragma once
// One tunnel's state, in one place: the caller's options, what the
// supervisor keeps between sessions, the event thread, and what the caller
// has asked for (a graceful close, or the end at once).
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

class Tunnel {
 public:
  // `o` has been checked and completed (checkOptions).
  Tunnel(const Executor& ex, Options o, std::string forwardsTo, TunnelTuning tuning);

  // Hands the event to the event thread (EventThread::deliver).
  Awaitable<void> emit(Event ev);

  // What the caller asked for, from the cancellation of the tunnel's
  // coroutine: total asks for the graceful close, terminal and partial
  // for the end at once. Wakes the supervisor, which looks at closing()
  // and stopping() after every wait.
  void stop(asio::cancellation_type type);
  bool closing() const { return closing_; }
  bool stopping() const { return stopping_; }
  // The supervisor's wake-up: stop() emits a terminal cancellation here.
  asio::cancellation_slot wakeSlot() { return wake_.slot(); }

  // Set at the start, then fixed.
  const Executor ex;
  const Options o;
  const std::string forwardsTo;
  const TunnelTuning tuning;
  const std::shared_ptr<HTTPClient> hc;
  EventThread events;

  // The supervisor's and its sessions' own.
  std::string url;
  Error lastErr;  // the latest session's error, unless the caller ended it
  bool everUp = false;
  std::string sessionID;
  bool bannerShown = false;

 private:
  bool closing_ = false;
  bool stopping_ = false;
  asio::cancellation_signal wake_;
};

// Checks the options and fills in their defaults. The first failed check
// decides the error.
Error checkOptions(Options& o);

}  // namespace drel
