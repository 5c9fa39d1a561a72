#include "sdk/ssh/channel.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/text.h"
#include "sdk/ssh/budget.h"
#include "sdk/ssh/mux.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

namespace {

// The most data we put in one DATA message, whatever the peer allows.
constexpr std::uint32_t kMaxChunk = 32 * 1024;
constexpr std::uint64_t kMaxWindow = 0xffffffffu;
// How much must have been taken before credit goes back: half the window,
// or 1 MiB when that is more than a quarter of it. A window that has grown
// for a long link is credited in quarters, so that the sender never waits
// for it, and a small one in halves, since every adjustment costs the peer
// a turn of its loop (against sshd, credit every 128 KiB cost it a fifth
// more CPU per byte).
std::uint32_t creditStep(std::uint32_t grant) {
  constexpr std::uint32_t kLargeStep = 1024 * 1024;
  return std::max(grant / 4, std::min(grant / 2, kLargeStep));
}
// A channel whose reader took nothing for this long (or four round trips,
// when that is longer) has idled: its window goes back to the initial one.
constexpr Duration kIdleAfter = std::chrono::milliseconds(250);

Error openRefused(const msg::OpenFailure& m) {
  static constexpr std::string_view reasons[] = {"", "administratively prohibited",
                                                 "connect failed", "unknown channel type",
                                                 "resource shortage"};
  std::string reason = m.reason < std::size(reasons) ? std::string(reasons[m.reason])
                                                     : format("reason %d", {m.reason});
  return Error::make(
      format("ssh: channel open refused by peer: %s (%s)", {reason, peerText(m.description)}));
}

}  // namespace

Channel::Channel(std::shared_ptr<Mux> mux, std::uint32_t localId, ChannelLimits limits,
                 std::uint32_t window)
    : mux_(std::move(mux)),
      localId_(localId),
      limits_(limits),
      initialWindow_(window),
      changed_(mux_->executor()),
      replies_(mux_->executor()),
      localWindow_(window),
      grant_(window),
      target_(limits.window),
      cycleStart_(Clock::now()),
      lastTaken_(cycleStart_) {}

Channel::~Channel() {
  mux_->scheduler().remove(*this);
  unbuffer(ring_.size());
  budget().uncommit(grant_);
}

Transport& Channel::transport() {
  return mux_->transport();
}

Counters& Channel::counters() {
  return mux_->counters();
}

ReceiveBudget& Channel::budget() {
  return mux_->budget();
}

void Channel::setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  remoteId_ = remoteId;
  remoteWindow_ = window;
  remoteMax_ = maxPacket;
  confirmed_ = true;
}

Awaitable<Error> Channel::waitOpen() {
  auto self = shared_from_this();
  if (!opened_) opened_.emplace(mux_->executor());
  co_await opened_->wait();
  if (!opened_->isSet()) {
    // The opener went away; the open ends by itself.
    openAbandoned_ = true;
    if (confirmed_) close();
    co_return errCanceled();
  }
  if (openErr_) co_return openErr_;
  if (dead_) co_return dead_;
  co_return Error{};
}

Awaitable<Result<std::size_t>> Channel::read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (userClosed_) co_return errConnClosed();
    if (!ring_.empty()) {
      if (buf.empty()) co_return std::size_t{0};
      const std::size_t n = ring_.pop(buf);
      if (ring_.empty()) ring_.reset();
      unbuffer(n);
      taken(n);
      co_return n;
    }
    if (eofReceived_ || closeReceived_) co_return errEOF();
    if (dead_) co_return dead_;
    co_await changed_.wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return errCanceled();
  }
}

Awaitable<Error> Channel::write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  // What an earlier write has left goes first.
  while (!writing_.empty()) {
    if (userClosed_) co_return errConnClosed();
    if (Error e = sendEnded()) co_return e;
    co_await changed_.wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return errCanceled();
  }
  if (data.empty()) co_return Error{};
  writing_ = data;
  setReady(true);
  // The channel's turns take it (sendTurn); the last one wakes us.
  for (;;) {
    if (writing_.empty()) co_return Error{};
    Error e = userClosed_ ? errConnClosed() : sendEnded();
    if (!e) {
      co_await changed_.wait();
      if (isCancelled(co_await asio::this_coro::cancellation_state)) e = errCanceled();
    }
    if (e) {
      writing_ = {};
      setReady(false);
      co_return e;
    }
  }
}

Error Channel::sendEof() {
  if (Error e = sendEnded()) return e;
  if (!confirmed_) return errEOF();
  eofSent_ = true;
  joinOrLeave();
  return sendSmall(msg::kEof);
}

Awaitable<Result<bool>> Channel::request(std::string_view type, ByteView data) {
  auto self = shared_from_this();
  // Named: GCC 12 destroys a lambda temporary in a co_await's operand
  // twice.
  const std::function<Error()> send = [&]() -> Error {
    if (userClosed_) return errConnClosed();
    // Requests may still go after our EOF, which ends only the data.
    if (Error e = closed()) return e;
    Bytes out;
    msg::encodeChannelRequest(out, remoteId_, type, true, data);
    return mux_->send(out);
  };
  auto r = co_await replies_.call(send);
  if (!r.ok()) co_return r.error();
  co_return r->success;
}

void Channel::close() {
  if (userClosed_) return;
  userClosed_ = true;
  sink_ = nullptr;
  source_ = nullptr;
  writing_ = {};
  const std::size_t dropped = ring_.size();
  ring_.reset();
  unbuffer(dropped);
  replies_.abandon(errConnClosed());
  if (confirmed_ && !closeSent_ && !dead_) sendClose();
  joinOrLeave();
  changed_.notifyAll();
  releaseIfDone();
}

void Channel::consume(std::size_t n) {
  ring_.drop(n);
  if (ring_.empty()) ring_.reset();
  unbuffer(n);
  taken(n);
}

void Channel::setReady(bool ready) {
  ready_ = ready;
  joinOrLeave();
}

bool Channel::canSend() const {
  return confirmed_ && !userClosed_ && !eofSent_ && !closeSent_ && !closeReceived_ && !dead_ &&
         remoteWindow_ > 0;
}

void Channel::joinOrLeave() {
  if (ready_ && canSend()) {
    mux_->scheduler().add(*this);
  } else {
    mux_->scheduler().remove(*this);
  }
}

std::size_t Channel::sendTurn() {
  if (!ready_ || !canSend()) return 0;
  const std::uint32_t chunk = std::clamp<std::uint32_t>(remoteMax_, 1, kMaxChunk);
  const std::size_t max = std::min<std::uint64_t>(remoteWindow_, chunk);
  Transport& t = transport();
  const std::span<std::uint8_t> message = t.openData(msg::kDataHeader + max);
  const std::span<std::uint8_t> room = message.subspan(msg::kDataHeader, max);
  std::size_t n = 0;
  if (source_) {
    n = source_(room);
  } else {
    n = std::min(room.size(), writing_.size());
    std::memcpy(room.data(), writing_.data(), n);
    writing_ = writing_.subspan(n);
    if (writing_.empty()) {
      setReady(false);
      changed_.notifyAll();
    }
  }
  if (n == 0) {
    t.dropData();
    return 0;
  }
  msg::encodeDataHeader(message.data(), remoteId_, static_cast<std::uint32_t>(n));
  remoteWindow_ -= n;
  // A failed seal ends the transport, and with it the connection.
  t.sealData(msg::kDataHeader + n);
  return n;
}

Error Channel::closed() const {
  if (dead_) return dead_;
  if (closeReceived_ || closeSent_) return errEOF();
  return {};
}

Error Channel::sendEnded() const {
  if (Error e = closed()) return e;
  return eofSent_ ? errEOF() : Error{};
}

void Channel::unbuffer(std::size_t n) {
  if (n == 0) return;
  if (budget().release(n)) mux_->budgetRecovered();
  settleGrant();
}

bool Channel::receiving() const {
  return confirmed_ && !eofReceived_ && !closeReceived_ && !closeSent_ && !userClosed_ && !dead_;
}

void Channel::settleGrant() {
  if (receiving()) return;
  const std::size_t keep = ring_.size();
  if (grant_ <= keep) return;
  budget().uncommit(grant_ - keep);
  grant_ = static_cast<std::uint32_t>(keep);
}

void Channel::taken(std::size_t n) {
  // More data can only come while the peer has not sent EOF.
  if (!receiving()) return;
  pendingAdjust_ += static_cast<std::uint32_t>(n);
  measure(n);
  credit();
}

void Channel::measure(std::size_t n) {
  const TimePoint now = Clock::now();
  const std::optional<Duration> rtt = budget().rtt();
  // A channel that idled starts over from the initial window, which it
  // reaches by not having the rest re-granted.
  const Duration idle = std::max<Duration>(kIdleAfter, rtt ? 4 * *rtt : Duration::zero());
  if (now - lastTaken_ >= idle) {
    target_ = limits_.window;
    cycleStart_ = now;
    cycleBytes_ = 0;
  }
  lastTaken_ = now;
  cycleBytes_ += n;
  if (!rtt || rtt->count() <= 0) return;
  const Duration elapsed = now - cycleStart_;
  if (elapsed < *rtt) return;
  // Twice what the reader took per round trip: a peer held back by the
  // window finds it doubled, and one that is not keeps sending at the
  // reader's pace. While busy it only grows: a round trip in which the
  // loop or the peer was slow says nothing about the next.
  const double perRtt = static_cast<double>(cycleBytes_) * static_cast<double>(rtt->count()) /
                        static_cast<double>(elapsed.count());
  const double want = std::clamp(2 * perRtt, static_cast<double>(limits_.window),
                                 static_cast<double>(limits_.maxWindow));
  target_ = std::max(target_, static_cast<std::uint32_t>(want));
  cycleStart_ = now;
  cycleBytes_ = 0;
}

void Channel::credit() {
  if (!receiving()) return;
  ReceiveBudget& b = budget();
  // Past the budget, a channel that still holds data gets nothing back
  // until the bytes held have fallen. One whose reader keeps up is
  // credited within the grant it has, which the budget already counts: a
  // service that reads is not held up by others that do not.
  if (b.exhausted() && !ring_.empty()) return;
  // The window follows the reader's pace, within what the budget leaves;
  // it shrinks by not giving back what was taken, down to one packet.
  const std::size_t least = std::min(limits_.window, limits_.maxPacket);
  std::size_t goal = target_;
  if (const std::size_t over = b.excess(); over > 0) {
    goal = std::min<std::size_t>(goal, grant_ > over ? grant_ - over : 0);
  }
  goal = std::max(goal, least);
  if (goal < grant_) {
    const auto cut =
        static_cast<std::uint32_t>(std::min<std::size_t>(grant_ - goal, pendingAdjust_));
    grant_ -= cut;
    pendingAdjust_ -= cut;
    b.uncommit(cut);
  } else if (goal > grant_) {
    const auto add = static_cast<std::uint32_t>(std::min(goal - grant_, b.room()));
    grant_ += add;
    pendingAdjust_ += add;
    b.commit(add);
  }
  if (pendingAdjust_ == 0 || pendingAdjust_ < creditStep(grant_)) return;
  const std::uint32_t adjust = pendingAdjust_;
  pendingAdjust_ = 0;
  if (!probing_) {
    // The first byte beyond what the peer may send now times the round
    // trip.
    probing_ = true;
    probeLimit_ = received_ + localWindow_;
    probeAt_ = Clock::now();
  }
  localWindow_ += adjust;
  sendSmall(msg::kWindowAdjust, adjust);
}

Error Channel::onOpenConfirmation(const msg::OpenConfirmation& m) {
  if (confirmed_ || !opened_ || opened_->isSet()) return protocol("unexpected open confirmation");
  setPeer(m.sender, m.window, m.maxPacket);
  // Nobody waits for this channel any more: it goes at once.
  if (openAbandoned_ || userClosed_) sendClose();
  joinOrLeave();
  opened_->set();
  return {};
}

Error Channel::onOpenFailure(const msg::OpenFailure& m) {
  if (confirmed_ || !opened_ || opened_->isSet()) return protocol("unexpected open failure");
  openErr_ = openRefused(m);
  // The id is free before the opener learns of the refusal.
  released_ = true;
  mux_->releaseChannel(localId_);
  opened_->set();
  return {};
}

Error Channel::onData(ByteView data) {
  if (Error e = takeWindow(data.size())) return e;
  // After our CLOSE nobody reads any more: drop it.
  if (userClosed_ || closeSent_) return {};
  std::size_t took = 0;
  if (sink_ && ring_.empty()) took = sink_(data);
  if (took > 0) taken(took);
  if (took < data.size()) {
    ring_.push(data.subspan(took));
    budget().hold(data.size() - took);
    changed_.notifyAll();
  }
  return {};
}

Error Channel::onExtendedData(ByteView data) {
  if (Error e = takeWindow(data.size())) return e;
  if (userClosed_ || closeSent_) return {};
  // Discarded at once, but the window must still come back, also when
  // nobody reads the standard output.
  taken(data.size());
  return {};
}

Error Channel::onWindowAdjust(std::uint32_t bytes) {
  if (Error e = checkOpen()) return e;
  remoteWindow_ = std::min(remoteWindow_ + bytes, kMaxWindow);
  joinOrLeave();
  changed_.notifyAll();
  return {};
}

Error Channel::onEof() {
  if (Error e = checkOpen()) return e;
  eofReceived_ = true;
  settleGrant();
  changed_.notifyAll();
  return {};
}

Error Channel::onClose() {
  if (Error e = checkOpen()) return e;
  closeReceived_ = true;
  replies_.abandon(errEOF());
  if (!closeSent_) sendClose();
  settleGrant();
  joinOrLeave();
  changed_.notifyAll();
  releaseIfDone();
  return {};
}

Error Channel::onRequest(const msg::ChannelRequest& m) {
  // We offer nothing the peer could ask for ("exit-status", "eow@..."
  // need no answer; anything that wants one is refused).
  if (Error e = checkOpen()) return e;
  if (m.wantReply && !closeSent_) sendSmall(msg::kChannelFailure);
  return {};
}

Error Channel::onReply(bool success) {
  if (!confirmed_) return protocol("message before the open was confirmed");
  // Replies to requests that a close abandoned are matched and dropped.
  if (!replies_.deliver(success, {})) return protocol("channel request reply without a request");
  return {};
}

void Channel::onConnectionEnd(const Error& err) {
  if (!dead_) dead_ = err;
  if (opened_) opened_->set();
  replies_.fail(err);
  settleGrant();
  joinOrLeave();
  changed_.notifyAll();
}

Error Channel::sendSmall(std::uint8_t number, std::uint32_t value) {
  std::uint8_t buf[9];
  const std::size_t n = msg::encodeSmall(buf, number, remoteId_, value);
  return mux_->send({buf, n});
}

void Channel::sendClose() {
  closeSent_ = true;
  settleGrant();
  sendSmall(msg::kClose);
}

void Channel::releaseIfDone() {
  if (released_ || !closeSent_ || !closeReceived_) return;
  released_ = true;
  mux_->releaseChannel(localId_);
}

Error Channel::checkOpen() const {
  if (!confirmed_) return protocol("message before the open was confirmed");
  if (closeReceived_) return protocol("message after CLOSE");
  return {};
}

Error Channel::takeWindow(std::size_t n) {
  if (Error e = checkOpen()) return e;
  if (n > localWindow_) return protocol("data beyond the channel window");
  if (eofReceived_) return protocol("data after EOF");
  localWindow_ -= static_cast<std::uint32_t>(n);
  received_ += n;
  if (probing_ && received_ > probeLimit_) {
    probing_ = false;
    const TimePoint now = Clock::now();
    budget().rttSample(now - probeAt_, now);
  }
  return {};
}

Error Channel::protocol(std::string_view what) const {
  return protocolError(format("%s on channel %d", {what, localId_}));
}

}  // namespace drel::ssh
