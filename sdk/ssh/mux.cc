/*
 * Runs the channel layer of one SSH connection: run() drives the read loop beside the transport's
 * write loop, and dispatch() decodes each payload and either settles it here or passes it to the
 * channel its recipient id names. Local ids index slots_, and free_ recycles released ones. A set
 * err_ is the shared end state: fail() sets it once, and sending, adding a channel or adding a
 * forward checks it first. An error returned by a handler travels back to readLoop() and ends the
 * connection, whereas a refused open only costs the peer that channel.
 */
#include "sdk/ssh/mux.h"

#include <algorithm>
#include <variant>

#include "sdk/base/text.h"
#include "sdk/ssh/remote_forward.h"

namespace drel::ssh {

Error protocolError(std::string_view what) {
  return Error::make(format("ssh: protocol error: %s", {what}));
}

// Initializers run in the header's declaration order: transport_ must precede ex_ and scheduler_,
// and ex_ must precede global_ and done_, since each is built from the earlier one.
Mux::Mux(std::unique_ptr<Transport> transport, MuxLimits limits, std::shared_ptr<Counters> counters)
    : transport_(std::move(transport)),
      limits_(limits),
      counters_(counters ? std::move(counters) : std::make_shared<Counters>()),
      ex_(transport_->executor()),
      scheduler_(*transport_),
      budget_(limits.maxBuffered),
      global_(ex_),
      done_(ex_) {
  // Captures a bare this because Mux owns the transport; a shared pointer here would form a cycle
  // that keeps both alive.
  transport_->setDataSource([this] { scheduler_.fill(); });
}

Mux::~Mux() = default;

Awaitable<Error> Mux::run() {
  // Keeps this object alive while the loops are suspended, even if the caller drops its pointer.
  auto self = shared_from_this();
  // Waits for both loops. readLoop() returns only after calling fail(), so err_ is set by the time
  // it is read.
  co_await (readLoop() && transport_->writeLoop());
  co_return err_;
}

Awaitable<void> Mux::readLoop() {
  for (;;) {
    // A message stays in the transport's buffer until the next poll.
    auto m = transport_->poll();
    if (!m.ok()) {
      fail(m.error());
      co_return;
    }
    if (*m) {
      // Runs to its end without suspending, so the decoded views stay valid throughout; whatever
      // must outlive the call has to be copied.
      if (Error e = dispatch(**m)) {
        fail(e);
        co_return;
      }
      continue;
    }
    if (Error e = co_await transport_->fill()) {
      fail(e);
      co_return;
    }
  }
}

Error Mux::send(ByteView head, ByteView body) {
  if (err_) return err_;
  Error e = transport_->send(head, body);
  // A failure here already ends the connection, which is why callers such as refuseOpen can ignore
  // the result.
  if (e) fail(e);
  return e;
}

void Mux::fail(const Error& err) {
  if (err_) return;
  // An empty error is replaced, since storing it would leave dead() false on a closed connection.
  err_ = err ? err : errConnClosed();
  transport_->close(err_);
  scheduler_.clear();
  global_.fail(err_);
  // Channels and forwards may drop their last reference to us as they end.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Channel>> channels;
  // The tables are emptied before any callback runs, so one that calls removeForward() cannot
  // change the vector being walked.
  channels.swap(slots_);
  free_.clear();
  live_ = forwarded_ = 0;
  std::vector<std::shared_ptr<ForwardState>> forwards;
  forwards.swap(forwards_);
  for (auto& ch : channels) {
    if (ch) ch->onConnectionEnd(err_);
  }
  for (auto& f : forwards) f->onConnectionEnd(err_);
  done_.set();
}

Result<std::shared_ptr<Channel>> Mux::newChannel(bool forwarded) {
  if (err_) return err_;
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    // slots_ and isForwarded_ grow together so that one id indexes both. With ids 0 to 2 in use
    // and 1 released, the next channel gets 1 and the one after it 3.
    id = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    isForwarded_.push_back(false);
  }
  const ChannelLimits& cl = limits_.channel;
  // The inner min keeps the lower bound from exceeding the upper, which clamp requires. With a
  // window of 2 MiB and packets of 32 KiB, room of 100 KiB gives 100 KiB, and no room still gives
  // 32 KiB.
  const auto window = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(budget_.room(), std::min(cl.window, cl.maxPacket), cl.window));
  budget_.commit(window);
  slots_[id] = std::make_shared<Channel>(shared_from_this(), id, cl, window);
  isForwarded_[id] = forwarded;
  ++live_;
  if (forwarded) ++forwarded_;
  return slots_[id];
}

void Mux::releaseChannel(std::uint32_t id) {
  // A second release must do nothing: the id would enter free_ twice and two channels would share
  // it. After fail() the table is empty and the counts are zero, so decrementing them would wrap.
  if (err_ || id >= slots_.size() || !slots_[id]) return;
  // The channel may hold the last reference to us.
  auto self = shared_from_this();
  slots_[id] = nullptr;
  free_.push_back(id);
  --live_;
  if (isForwarded_[id]) --forwarded_;
}

void Mux::budgetRecovered() {
  for (const auto& ch : slots_) {
    if (ch) ch->resumeCredit();
  }
}

void Mux::addForward(const std::shared_ptr<ForwardState>& f) {
  if (err_) {
    // fail() has already walked the table, so a forward arriving late would otherwise never learn
    // of the end.
    f->onConnectionEnd(err_);
    return;
  }
  forwards_.push_back(f);
}

void Mux::removeForward(const ForwardState* f) {
  std::erase_if(forwards_, [f](const auto& p) { return p.get() == f; });
}

// The id comes from the peer, so unused and released ones give null. Returning a shared pointer
// keeps the channel alive even if its handler releases the slot.
std::shared_ptr<Channel> Mux::lookup(std::uint32_t id) const {
  return id < slots_.size() ? slots_[id] : nullptr;
}

// sender is the peer's own id for the channel and becomes the recipient of the reply; no local id
// is used up.
void Mux::refuseOpen(std::uint32_t sender, std::uint32_t reason, std::string_view text) {
  Bytes out;
  msg::encodeOpenFailure(out, sender, reason, text);
  send(out);
}

Error Mux::dispatch(ByteView payload) {
  auto decoded = msg::decode(payload);
  if (!decoded.ok()) return decoded.error();
  const msg::Message& m = *decoded;

  if (auto* g = std::get_if<msg::GlobalRequest>(&m)) {
    // We serve no global request ("hostkeys-00@openssh.com" needs no
    // answer); those that want one are refused.
    if (g->wantReply) {
      const std::uint8_t failure = msg::kRequestFailure;
      send({&failure, 1});
    }
    return {};
  }
  if (auto* r = std::get_if<msg::RequestReply>(&m)) {
    // Replies carry no id and can only be paired with requests by order, so a surplus one is
    // fatal.
    if (!global_.deliver(r->success, r->data)) {
      return protocolError("global request reply without a request");
    }
    return {};
  }
  if (auto* o = std::get_if<msg::ChannelOpen>(&m)) return onChannelOpen(*o);
  // Has to return before the lookup below: Unknown has no recipient, so it would be taken for a
  // message to channel 0.
  if (std::holds_alternative<msg::Unknown>(m)) {
    // Not ours; the transport has dealt with everything below us.
    return {};
  }

  // Everything else is addressed to one of our channels.
  std::uint32_t recipient = 0;
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.recipient; }) recipient = v.recipient;
      },
      m);
  auto ch = lookup(recipient);
  if (!ch) {
    return protocolError(format("message %d for unknown channel %d", {payload[0], recipient}));
  }

  return std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::OpenConfirmation>) {
          return ch->onOpenConfirmation(v);
        } else if constexpr (std::is_same_v<T, msg::OpenFailure>) {
          return ch->onOpenFailure(v);
        } else if constexpr (std::is_same_v<T, msg::WindowAdjust>) {
          return ch->onWindowAdjust(v.bytes);
        } else if constexpr (std::is_same_v<T, msg::Data>) {
          return ch->onData(v.data);
        } else if constexpr (std::is_same_v<T, msg::ExtendedData>) {
          return ch->onExtendedData(v.data);
        } else if constexpr (std::is_same_v<T, msg::Eof>) {
          return ch->onEof();
        } else if constexpr (std::is_same_v<T, msg::Close>) {
          return ch->onClose();
        } else if constexpr (std::is_same_v<T, msg::ChannelRequest>) {
          return ch->onRequest(v);
        } else if constexpr (std::is_same_v<T, msg::ChannelReply>) {
          return ch->onReply(v.success);
        } else {
          return {};
        }
      },
      m);
}

Error Mux::onChannelOpen(const msg::ChannelOpen& m) {
  if (m.type != "forwarded-tcpip") {
    refuseOpen(m.sender, msg::kUnknownChannelType, "unknown channel type");
    return {};
  }
  auto fwd = msg::decodeForwardedTcpip(m.data);
  if (!fwd.ok()) {
    refuseOpen(m.sender, msg::kConnectFailed, "no such forward");
    return {};
  }
  if (fwd->originAddress.size() > limits_.maxOriginAddress) {
    refuseOpen(m.sender, msg::kConnectFailed, "originator address too long");
    return {};
  }
  std::size_t waiting = 0;
  for (const auto& f : forwards_) waiting += f->queued();
  // Opens still queued for accept count as well: with a limit of 16384, 16000 open and 384 waiting
  // already refuse the next.
  if (forwarded_ + waiting >= limits_.maxChannels) {
    bump(counters_->refusedByLimit);
    refuseOpen(m.sender, msg::kResourceShortage, "too many connections");
    return {};
  }
  if (budget_.exhausted()) {
    bump(counters_->refusedByBudget);
    refuseOpen(m.sender, msg::kResourceShortage, "too much data waiting for local services");
    return {};
  }
  std::shared_ptr<ForwardState> target;
  for (auto& f : forwards_) {
    // There is no break, so if several forwards match, the one added last wins.
    if (f->matches(fwd->connectedAddress, fwd->connectedPort)) target = f;
  }
  if (!target) {
    refuseOpen(m.sender, msg::kAdministrativelyProhibited, "no such forward");
    return {};
  }
  // The address is copied because the decoded view points into the transport's buffer, which the
  // next poll may reuse.
  PendingOpen open{m.sender, m.window, m.maxPacket, std::string(fwd->originAddress),
                   fwd->originPort};
  // Zero means the forward took the open, and no confirmation is sent from here.
  const std::uint32_t reason = target->offer(std::move(open), limits_.maxPendingOpens);
  if (reason == msg::kResourceShortage) {
    bump(counters_->refusedByLimit);
    refuseOpen(m.sender, reason, "too many connections waiting");
  } else if (reason != 0) {
    refuseOpen(m.sender, reason, "no such forward");
  }
  return {};
}

}  // namespace drel::ssh
