#include "sdk/ssh/channel.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/text.h"
#include "sdk/ssh/mux.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

namespace {

// The most data we put in one DATA message, whatever the peer allows.
constexpr std::uint32_t kMaxChunk = 32 * 1024;
constexpr std::uint64_t kMaxWindow = 0xffffffffu;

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

Channel::Channel(std::shared_ptr<Mux> mux, std::uint32_t localId, ChannelLimits limits)
    : mux_(std::move(mux)),
      localId_(localId),
      limits_(limits),
      changed_(mux_->executor()),
      replies_(mux_->executor()),
      localWindow_(limits.window) {}

Channel::~Channel() = default;

Transport& Channel::transport() {
  return mux_->transport();
}

Counters& Channel::counters() {
  return mux_->counters();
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
  Transport& t = transport();
  while (!data.empty()) {
    if (userClosed_) co_return errConnClosed();
    if (Error e = sendEnded()) co_return e;
    if (!canSend()) {
      if (t.closed()) co_return t.err();
      if (remoteWindow_ == 0) {
        co_await changed_.wait();
      } else {
        co_await t.dataRoom().wait();
      }
      if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return errCanceled();
      continue;
    }
    auto room = openData(data.size());
    std::memcpy(room.data(), data.data(), room.size());
    const std::size_t n = room.size();
    if (Error e = sealData(n)) co_return e;
    data = data.subspan(n);
  }
  co_return Error{};
}

Error Channel::sendEof() {
  if (Error e = sendEnded()) return e;
  if (!confirmed_) return errEOF();
  eofSent_ = true;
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
  ring_.reset();
  replies_.abandon(errConnClosed());
  if (confirmed_ && !closeSent_ && !dead_) sendClose();
  changed_.notifyAll();
  releaseIfDone();
}

void Channel::consume(std::size_t n) {
  ring_.drop(n);
  if (ring_.empty()) ring_.reset();
  taken(n);
}

bool Channel::canSend() const {
  return confirmed_ && !userClosed_ && !eofSent_ && !closeSent_ && !closeReceived_ && !dead_ &&
         remoteWindow_ > 0 && mux_->transport().canSendData();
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

std::span<std::uint8_t> Channel::openData(std::size_t max) {
  const std::uint32_t chunk = std::clamp<std::uint32_t>(remoteMax_, 1, kMaxChunk);
  const std::size_t n = std::min<std::uint64_t>({max, remoteWindow_, std::uint64_t{chunk}});
  open_ = transport().openData(msg::kDataHeader + n);
  return open_.subspan(msg::kDataHeader, n);
}

Error Channel::sealData(std::size_t n) {
  if (n == 0) {
    dropData();
    return {};
  }
  msg::encodeDataHeader(open_.data(), remoteId_, static_cast<std::uint32_t>(n));
  open_ = {};
  remoteWindow_ -= n;
  return transport().sealData(msg::kDataHeader + n);
}

void Channel::dropData() {
  open_ = {};
  transport().dropData();
}

void Channel::taken(std::size_t n) {
  pendingAdjust_ += static_cast<std::uint32_t>(n);
  // More data can only come while the peer has not sent EOF; credit the
  // window back once half of it is used.
  if (pendingAdjust_ < limits_.window / 2 || eofReceived_ || closeReceived_ || closeSent_ ||
      dead_ || !confirmed_) {
    return;
  }
  const std::uint32_t adjust = pendingAdjust_;
  pendingAdjust_ = 0;
  localWindow_ += adjust;
  sendSmall(msg::kWindowAdjust, adjust);
}

Error Channel::onOpenConfirmation(const msg::OpenConfirmation& m) {
  if (confirmed_ || !opened_ || opened_->isSet()) return protocol("unexpected open confirmation");
  setPeer(m.sender, m.window, m.maxPacket);
  // Nobody waits for this channel any more: it goes at once.
  if (openAbandoned_ || userClosed_) sendClose();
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
  changed_.notifyAll();
  return {};
}

Error Channel::onEof() {
  if (Error e = checkOpen()) return e;
  eofReceived_ = true;
  changed_.notifyAll();
  return {};
}

Error Channel::onClose() {
  if (Error e = checkOpen()) return e;
  closeReceived_ = true;
  replies_.abandon(errEOF());
  if (!closeSent_) sendClose();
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
  changed_.notifyAll();
}

Error Channel::sendSmall(std::uint8_t number, std::uint32_t value) {
  std::uint8_t buf[9];
  const std::size_t n = msg::encodeSmall(buf, number, remoteId_, value);
  return mux_->send({buf, n});
}

void Channel::sendClose() {
  closeSent_ = true;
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
  return {};
}

Error Channel::protocol(std::string_view what) const {
  return protocolError(format("%s on channel %d", {what, localId_}));
}

}  // namespace drel::ssh
