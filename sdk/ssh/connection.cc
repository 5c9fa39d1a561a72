/*
 * Runs one SSH connection on two tasks. readLoop() decodes each message and hands it to a channel,
 * a forward or the global reply queue; answers it owes the peer go through post() to writeLoop(),
 * so the reader need not wait for those writes. A read, protocol or send error leads to fail(),
 * which empties the shared tables under mu_ and then tells the channels and forwards. Those
 * callbacks and the transport writes run with mu_ released, because they may come back into this
 * class.
 */
#include "sdk/ssh/connection.h"

#include <algorithm>
#include <variant>

#include "sdk/base/task.h"
#include "sdk/base/text.h"
#include "sdk/ssh/forward.h"

namespace drel::ssh {

Error protocolError(std::string_view what) {
  return Error::make(format("ssh: protocol error: %s", {what}));
}

Connection::Connection(std::unique_ptr<Transport> transport, ConnectionLimits limits)
    : transport_(std::move(transport)), limits_(limits) {}

// Each task holds a shared_ptr to the connection, which therefore lives until both loops have
// returned. shared_from_this() needs an owning shared_ptr, so this cannot be called from the
// constructor.
void Connection::start() {
  // A connection without its reader or writer is dead from the start.
  if (!go([self = shared_from_this()] { self->readLoop(); })) return fail(errNoTask());
  if (!go([self = shared_from_this()] { self->writeLoop(); })) fail(errNoTask());
}

Error Connection::send(ByteView payload) {
  Error e = transport_->writePacket(payload);
  if (e) fail(e);
  return e;
}

Error Connection::send(ByteView head, ByteView body) {
  Error e = transport_->writePacketParts(head, body);
  if (e) fail(e);
  return e;
}

void Connection::post(CtlItem item) {
  // fail() locks mu_ itself and the mutex is not recursive, so an overflow is noted here and acted
  // on after the lock is gone.
  bool flood = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return;
    // At the default limit of 65536, the item that finds 65536 others waiting ends the connection
    // instead of joining them.
    if (ctl_.size() >= limits_.maxControlBacklog) {
      flood = true;
    } else {
      ctl_.push_back(std::move(item));
      ctlCv_.notify_one();
    }
  }
  if (flood) fail(protocolError("peer sends requests without reading our replies"));
}

void Connection::fail(const Error& err) {
  // The tables move into locals so that callbacks run without mu_. A channel that calls
  // releaseChannel() from its callback would otherwise deadlock; this way it finds dead_ set and
  // returns. The references held by queued control items are also dropped outside the lock.
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<std::shared_ptr<ForwardState>> forwards;
  std::deque<CtlItem> ctl;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return;
    dead_ = true;
    err_ = err;
    channels.swap(slots_);
    forwards.swap(forwards_);
    ctl.swap(ctl_);
    free_.clear();
    ctlCv_.notify_all();
  }
  transport_->close();
  global_.fail(err);
  for (auto& ch : channels) {
    if (ch) ch->onConnectionEnd(err);
  }
  for (auto& f : forwards) f->onConnectionEnd(err);
  // Closed last, so whoever waits on it finds err_ set and the channels and forwards already told.
  done_.close();
}

Error Connection::err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

Result<std::shared_ptr<Channel>> Connection::newChannel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (dead_) return err_;
  std::uint32_t id;
  // The id freed last is reused first, and the table grows only when none is free: with slots 0 to
  // 2 in use and 1 released, the next channel gets 1 and the one after it 3.
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[id] = std::make_shared<Channel>(shared_from_this(), id, limits_.channel);
  return slots_[id];
}

void Connection::releaseChannel(std::uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  // An empty slot means the id is free already; pushing it again would give the same id to two
  // channels.
  if (dead_ || id >= slots_.size() || !slots_[id]) return;
  slots_[id] = nullptr;
  free_.push_back(id);
}

std::size_t Connection::liveChannels() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t n = 0;
  for (auto& ch : slots_) n += ch != nullptr;
  return n;
}

void Connection::addForward(const std::shared_ptr<ForwardState>& f) {
  // If the connection has died, fail() has already taken the table and would not reach this
  // forward, so it is told here, again outside the lock.
  Error dead;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) {
      dead = err_;
    } else {
      forwards_.push_back(f);
    }
  }
  if (dead) f->onConnectionEnd(dead);
}

void Connection::removeForward(const ForwardState* f) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(forwards_, [f](const auto& p) { return p.get() == f; });
}

std::shared_ptr<Channel> Connection::lookup(std::uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  return id < slots_.size() ? slots_[id] : nullptr;
}

void Connection::readLoop() {
  // When setBeforeRead() returns true, the hook wakes the readers before the transport reads
  // again; otherwise the loop does so after each message.
  batchWakes_ = transport_->setBeforeRead([this] { flushWakes(); });
  for (;;) {
    // The message stays in the transport's buffer until the next read.
    ByteView message;
    Error e = transport_->readPacketView(message);
    if (!e) e = dispatch(message);
    if (e) {
      // Readers with data from the last batch are woken before the connection fails. The hook is
      // then removed, as it captures a bare this and uses toWake_, which belongs to this task.
      flushWakes();
      transport_->setBeforeRead(nullptr);
      fail(e);
      return;
    }
    if (!batchWakes_) flushWakes();
  }
}

void Connection::flushWakes() {
  for (auto& ch : toWake_) ch->wakeReaders();
  toWake_.clear();
}

void Connection::writeLoop() {
  for (;;) {
    CtlItem item;
    {
      std::unique_lock<std::mutex> lk(mu_);
      ctlCv_.wait(lk, [&] { return dead_ || !ctl_.empty(); });
      // Tested before the queue is touched: fail() empties ctl_ when it sets dead_, so front()
      // would have no element.
      if (dead_) return;
      item = std::move(ctl_.front());
      ctl_.pop_front();
    }
    // Sent without the lock, since a failed send() calls fail(), which takes mu_.
    sendCtl(item);
  }
}

// Results of send() can be ignored here: on an error it has already called fail(), and writeLoop()
// sees dead_ on its next turn.
void Connection::sendCtl(const CtlItem& item) {
  switch (item.kind) {
    case CtlItem::Kind::requestFailure: {
      const std::uint8_t m = msg::kRequestFailure;
      send({&m, 1});
      return;
    }
    case CtlItem::Kind::openFailure: {
      std::string_view text = item.reason == msg::kUnknownChannelType ? "unknown channel type"
                              : item.reason == msg::kResourceShortage
                                  ? "too many connections waiting"
                                  : "no such forward";
      Bytes out;
      msg::encodeOpenFailure(out, item.recipient, item.reason, text);
      send(out);
      return;
    }
    case CtlItem::Kind::windowAdjust:
      item.ch->flushAdjust();
      return;
    case CtlItem::Kind::channelFailure:
      item.ch->replyFailure();
      return;
    case CtlItem::Kind::closeReply:
      item.ch->replyClose();
      return;
  }
}

Error Connection::dispatch(ByteView payload) {
  auto decoded = msg::decode(payload);
  if (!decoded.ok()) return decoded.error();
  const msg::Message& m = *decoded;

  if (auto* g = std::get_if<msg::GlobalRequest>(&m)) {
    // We serve no global request ("hostkeys-00@openssh.com" needs no
    // answer); those that want one are refused.
    if (g->wantReply) post(CtlItem(CtlItem::Kind::requestFailure));
    return {};
  }
  if (auto* r = std::get_if<msg::RequestReply>(&m)) {
    // A reply that no waiting request claims breaks the pairing by order, so it ends the
    // connection.
    if (!global_.deliver(r->success, r->data)) {
      return protocolError("global request reply without a request");
    }
    return {};
  }
  if (auto* o = std::get_if<msg::ChannelOpen>(&m)) return onChannelOpen(*o);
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
  // The shared_ptr keeps the channel alive through its handler, even if the handler releases the
  // id.
  auto ch = lookup(recipient);
  if (!ch)
    return protocolError(format("message %d for unknown channel %d", {payload[0], recipient}));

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
          bool wake = false;
          if (Error e = ch->onData(v.data, &wake)) return e;
          // A channel is listed once per batch: three data messages for it before the next flush
          // lead to one wakeReaders() call.
          if (wake && std::find(toWake_.begin(), toWake_.end(), ch) == toWake_.end()) {
            toWake_.push_back(ch);
          }
          return {};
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

Error Connection::onChannelOpen(const msg::ChannelOpen& m) {
  // The reason is refined step by step: unknown type, then undecodable data, then no matching
  // forward, then whatever offer() returns, where 0 means the open was taken and no refusal is
  // sent.
  std::uint32_t reason = msg::kUnknownChannelType;
  if (m.type == "forwarded-tcpip") {
    reason = msg::kConnectFailed;
    if (auto fwd = msg::decodeForwardedTcpip(m.data); fwd.ok()) {
      std::shared_ptr<ForwardState> target;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& f : forwards_) {
          // The loop does not stop at a match, so of several matching forwards the one added last
          // is used.
          if (f->matches(fwd->connectedAddress, fwd->connectedPort)) target = f;
        }
      }
      if (target) {
        // The origin address is copied into a string because the payload it was decoded from lasts
        // only until the next read.
        PendingOpen open{m.sender, m.window, m.maxPacket, std::string(fwd->originAddress),
                         fwd->originPort};
        reason = target->offer(std::move(open), limits_.maxPendingOpens);
        if (reason == 0) return {};
      } else {
        reason = msg::kAdministrativelyProhibited;
      }
    }
  }
  post(CtlItem(CtlItem::Kind::openFailure, nullptr, m.sender, reason));
  return {};
}

}  // namespace drel::ssh
