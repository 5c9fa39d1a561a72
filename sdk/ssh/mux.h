#pragma once
// The connection layer's dispatcher (RFC 4254): the read loop that takes
// every message from the transport and hands it to its channel, the
// channel table, the global-request queue and the table of live remote
// forwards. It knows channel ids, not windows: each channel keeps its own
// state (channel.h). It also owns what the channels share: the round in
// which they take turns to send (scheduler.h), the budget for what they
// hold of the peer's data (budget.h) and the round trip by which their
// windows grow (window.h).
//
// When the transport fails, the peer breaks the protocol or the client is
// closed, fail() records the reason, closes the transport and ends every
// pending call: global requests, channel reads, writes and requests, and
// accepts. Everything runs on the transport's executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <drel/error.h>
#include "sdk/base/loop.h"
#include "sdk/ssh/budget.h"
#include "sdk/ssh/channel.h"
#include "sdk/ssh/counters.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/requests.h"
#include "sdk/ssh/scheduler.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

class ForwardState;

struct MuxLimits {
  ChannelLimits channel;
  // Forwarded opens that may wait for accept per listener; more are
  // refused with "resource shortage".
  std::size_t maxPendingOpens = 4096;
  // Forwarded connections open or waiting for accept, beyond which the
  // peer's further opens are refused with "resource shortage". Channels we
  // open ourselves do not count.
  std::size_t maxChannels = 16384;
  // The longest originator address of a forwarded open we take; a host
  // name is at most 253 bytes.
  std::size_t maxOriginAddress = 255;
  // Data received and not yet taken, across all channels (budget.h).
  std::size_t maxBuffered = 64 * 1024 * 1024;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // `counters` receives the connection's figures; absent: figures of its
  // own that nobody reads.
  Mux(std::unique_ptr<Transport> transport, MuxLimits limits,
      std::shared_ptr<Counters> counters = nullptr);
  ~Mux();

  // Reads and writes until the connection ends; returns why.
  Awaitable<Error> run();

  // Sends one message; a failed send ends the connection.
  Error send(ByteView head, ByteView body = {});

  // Ends the connection with `err` (the first reason stays).
  void fail(const Error& err);
  const Error& err() const { return err_; }
  bool dead() const { return static_cast<bool>(err_); }
  // Set once the connection has ended.
  const Signal& done() const { return done_; }

  Transport& transport() { return *transport_; }
  const Transport& transport() const { return *transport_; }
  Scheduler& scheduler() { return scheduler_; }
  ReceiveBudget& budget() { return budget_; }
  const ReceiveBudget& budget() const { return budget_; }
  // The round trip by which the channels' windows grow (window.h).
  RoundTrip& roundTrip() { return roundTrip_; }
  // The budget was exhausted and is not any more: every channel credits
  // what it held back.
  void budgetRecovered();
  const MuxLimits& limits() const { return limits_; }
  Counters& counters() { return *counters_; }
  Executor executor() const { return ex_; }
  ReplyQueue& globalReplies() { return global_; }

  // A channel under a fresh id, registered for incoming messages, with a
  // window as large as the budget allows (at most limits().channel.window,
  // at least one packet). `forwarded`: one the peer opened (it counts
  // against maxChannels).
  Result<std::shared_ptr<Channel>> newChannel(bool forwarded = false);
  // Frees an id once CLOSE has gone both ways or the open was refused.
  void releaseChannel(std::uint32_t id);
  std::size_t liveChannels() const { return live_; }

  // The forward table. addForward runs as the forward's success reply is
  // handed over, before the next message is read.
  void addForward(const std::shared_ptr<ForwardState>& f);
  void removeForward(const ForwardState* f);

 private:
  Awaitable<void> readLoop();
  Error dispatch(ByteView payload);
  Error onChannelOpen(const msg::ChannelOpen& m);
  void refuseOpen(std::uint32_t sender, std::uint32_t reason, std::string_view text);
  std::shared_ptr<Channel> lookup(std::uint32_t id) const;

  const std::unique_ptr<Transport> transport_;
  const MuxLimits limits_;
  const std::shared_ptr<Counters> counters_;
  const Executor ex_;
  Scheduler scheduler_;
  ReceiveBudget budget_;
  RoundTrip roundTrip_;
  ReplyQueue global_;
  Signal done_;
  Error err_;
  std::vector<std::shared_ptr<Channel>> slots_;  // index = local id
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  std::size_t forwarded_ = 0;
  std::vector<bool> isForwarded_;  // index = local id
  std::vector<std::shared_ptr<ForwardState>> forwards_;
};

// Protocol errors: "ssh: protocol error: " and what went wrong.
Error protocolError(std::string_view what);

}  // namespace drel::ssh
