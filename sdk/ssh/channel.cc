#include "sdk/ssh/channel.h"

#include <algorithm>

#include "sdk/base/text.h"
#include "sdk/ssh/connection.h"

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
  return Error::make(format("ssh: channel open refused by peer: %s (%q)", {reason, m.description}));
}

}  // namespace

Channel::Channel(std::shared_ptr<Connection> conn, std::uint32_t localId, ChannelLimits limits)
    : conn_(std::move(conn)), localId_(localId), limits_(limits), localWindow_(limits.window) {}

void Channel::setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  std::lock_guard<std::mutex> lk(mu_);
  remoteId_ = remoteId;
  remoteWindow_ = window;
  remoteMax_ = maxPacket;
  confirmed_ = true;
  opened_.close();
}

Error Channel::waitOpen() {
  opened_.wait();
  std::lock_guard<std::mutex> lk(mu_);
  if (openErr_) return openErr_;
  if (dead_) return dead_;
  return {};
}

Result<std::size_t> Channel::read(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  std::uint32_t adjust = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] {
      return userClosed_ || !ring_.empty() || eofReceived_ || closeReceived_ || dead_;
    });
    if (userClosed_) return errConnClosed();
    if (ring_.empty()) {
      ring_.reset();
      if (eofReceived_ || closeReceived_) return errEOF();
      return dead_;
    }
    if (buf.empty()) return std::size_t{0};
    n = ring_.pop(buf);
    pendingAdjust_ += static_cast<std::uint32_t>(n);
    // More data can only come while the peer has not sent EOF; credit the
    // window back once half of it is used.
    if (!eofReceived_ && pendingAdjust_ >= limits_.window / 2 && beginSendLocked()) {
      adjust = pendingAdjust_;
      pendingAdjust_ = 0;
      localWindow_ += adjust;
    }
  }
  if (adjust > 0) {
    sendSmall(msg::kWindowAdjust, adjust);
    endSend();
  }
  return n;
}

Error Channel::write(std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> wl(writeMu_);
  while (!data.empty()) {
    std::uint32_t n = 0;
    std::uint32_t remoteId = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] {
        return userClosed_ || dead_ || closeReceived_ || closeWanted_ || remoteWindow_ > 0;
      });
      if (userClosed_) return errConnClosed();
      if (dead_) return dead_;
      if (closeReceived_ || closeWanted_) return errEOF();
      const std::uint32_t chunk = std::clamp<std::uint32_t>(remoteMax_, 1, kMaxChunk);
      n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({data.size(), remoteWindow_, std::uint64_t{chunk}}));
      if (!beginSendLocked()) return errEOF();
      remoteWindow_ -= n;
      remoteId = remoteId_;
    }
    std::uint8_t header[msg::kDataHeader];
    msg::encodeDataHeader(header, remoteId, n);
    Error e = conn_->send(header, data.first(n));
    endSend();
    if (e) return e;
    data = data.subspan(n);
  }
  return {};
}

Error Channel::close() {
  bool send = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (userClosed_) return errConnClosed();
    userClosed_ = true;
    closeWanted_ = true;
    ring_.reset();
    cv_.notify_all();
    send = takeCloseLocked();
  }
  replies_.fail(errConnClosed());
  if (send) sendClose();
  return {};
}

Error Channel::sendEof() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return dead_;
    if (!beginSendLocked()) return errEOF();
  }
  Error e = sendSmall(msg::kEof);
  endSend();
  return e;
}

Result<bool> Channel::request(std::string_view type, ByteView data) {
  auto r = replies_.call([&]() -> Error {
    std::uint32_t remoteId = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (dead_) return dead_;
      if (!beginSendLocked()) return errEOF();
      remoteId = remoteId_;
    }
    Bytes out;
    msg::encodeChannelRequest(out, remoteId, type, true, data);
    Error e = conn_->send(out);
    endSend();
    return e;
  });
  if (!r.ok()) return r.error();
  return r->success;
}

Error Channel::onOpenConfirmation(const msg::OpenConfirmation& m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (confirmed_ || opened_.closed()) return protocolLocked("unexpected open confirmation");
  }
  setPeer(m.sender, m.window, m.maxPacket);
  return {};
}

Error Channel::onOpenFailure(const msg::OpenFailure& m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (confirmed_ || opened_.closed()) return protocolLocked("unexpected open failure");
    openErr_ = openRefused(m);
    released_ = true;
  }
  // The id is free before the opener learns of the refusal.
  conn_->releaseChannel(localId_);
  opened_.close();
  return {};
}

Error Channel::onData(ByteView data, bool* wakeLater) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Error e = takeWindowLocked(data.size())) return e;
    // After our CLOSE nobody reads any more: drop it.
    if (userClosed_ || closeSent_) return {};
    ring_.push(data);
  }
  if (wakeLater != nullptr) {
    *wakeLater = true;
    return {};
  }
  wakeReaders();
  return {};
}

void Channel::wakeReaders() {
  // Outside the lock, so that the woken reader does not block on it.
  cv_.notify_all();
}

Error Channel::onExtendedData(ByteView data) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Error e = takeWindowLocked(data.size())) return e;
    if (userClosed_ || closeSent_) return {};
    // Discarded at once, but the window must still come back, also when
    // nobody reads the standard output.
    pendingAdjust_ += static_cast<std::uint32_t>(data.size());
    if (pendingAdjust_ >= limits_.window / 2 && !adjustPosted_) {
      adjustPosted_ = true;
      post = true;
    }
  }
  if (post) conn_->post(CtlItem(CtlItem::Kind::windowAdjust, shared_from_this()));
  return {};
}

Error Channel::onWindowAdjust(std::uint32_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Error e = checkOpenLocked()) return e;
  remoteWindow_ = std::min(remoteWindow_ + bytes, kMaxWindow);
  cv_.notify_all();
  return {};
}

Error Channel::onEof() {
  std::lock_guard<std::mutex> lk(mu_);
  if (Error e = checkOpenLocked()) return e;
  eofReceived_ = true;
  cv_.notify_all();
  return {};
}

Error Channel::onClose() {
  bool reply = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Error e = checkOpenLocked()) return e;
    closeReceived_ = true;
    cv_.notify_all();
    reply = !closeSent_ && !closeWanted_;
    // A CLOSE we still owe after messages in flight goes out with them.
  }
  replies_.fail(errEOF());
  if (reply) {
    conn_->post(CtlItem(CtlItem::Kind::closeReply, shared_from_this()));
  } else {
    releaseIfDone();
  }
  return {};
}

Error Channel::onRequest(const msg::ChannelRequest& m) {
  // We offer nothing the peer could ask for ("exit-status", "eow@..."
  // need no answer; anything that wants one is refused).
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Error e = checkOpenLocked()) return e;
  }
  if (m.wantReply) conn_->post(CtlItem(CtlItem::Kind::channelFailure, shared_from_this()));
  return {};
}

Error Channel::onReply(bool success) {
  if (!replies_.deliver(success, {})) {
    std::lock_guard<std::mutex> lk(mu_);
    return protocolLocked("channel request reply without a request");
  }
  return {};
}

void Channel::onConnectionEnd(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!dead_) dead_ = err;
    opened_.close();
    cv_.notify_all();
  }
  replies_.fail(err);
}

void Channel::flushAdjust() {
  std::uint32_t adjust = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    adjustPosted_ = false;
    if (pendingAdjust_ == 0 || eofReceived_ || !beginSendLocked()) return;
    adjust = pendingAdjust_;
    pendingAdjust_ = 0;
    localWindow_ += adjust;
  }
  sendSmall(msg::kWindowAdjust, adjust);
  endSend();
}

void Channel::replyFailure() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!beginSendLocked()) return;
  }
  sendSmall(msg::kChannelFailure);
  endSend();
}

void Channel::replyClose() {
  bool send = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closeWanted_ = true;
    send = takeCloseLocked();
  }
  if (send) sendClose();
}

std::size_t Channel::bufferCapacity() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ring_.capacity();
}

bool Channel::beginSendLocked() {
  if (!confirmed_ || closeWanted_ || closeSent_ || dead_) return false;
  ++inflight_;
  return true;
}

void Channel::endSend() {
  bool send = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    --inflight_;
    send = takeCloseLocked();
  }
  if (send) sendClose();
}

bool Channel::takeCloseLocked() {
  if (!closeWanted_ || closeSent_ || inflight_ > 0 || !confirmed_ || dead_) return false;
  closeSent_ = true;
  cv_.notify_all();
  return true;
}

void Channel::sendClose() {
  sendSmall(msg::kClose);
  releaseIfDone();
}

void Channel::releaseIfDone() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (released_ || !closeSent_ || !closeReceived_) return;
    released_ = true;
  }
  conn_->releaseChannel(localId_);
}

Error Channel::sendSmall(std::uint8_t number, std::uint32_t value) {
  std::uint8_t buf[9];
  std::uint32_t remoteId = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    remoteId = remoteId_;
  }
  const std::size_t n = msg::encodeSmall(buf, number, remoteId, value);
  return conn_->send({buf, n});
}

Error Channel::checkOpenLocked() const {
  if (!confirmed_) return protocolLocked("message before the open was confirmed");
  if (closeReceived_) return protocolLocked("message after CLOSE");
  return {};
}

Error Channel::takeWindowLocked(std::size_t n) {
  if (Error e = checkOpenLocked()) return e;
  if (n > localWindow_) return protocolLocked("data beyond the channel window");
  if (eofReceived_) return protocolLocked("data after EOF");
  localWindow_ -= static_cast<std::uint32_t>(n);
  return {};
}

Error Channel::protocolLocked(std::string_view what) const {
  return protocolError(format("%s on channel %d", {what, localId_}));
}

}  // namespace drel::ssh
