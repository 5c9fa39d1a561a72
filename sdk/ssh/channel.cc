/*
 * Carries one channel's data and control messages in both directions. Incoming messages arrive
 * through the on... methods, which check the channel's state and window, pass data to the sink or
 * the ring, and wake waiting coroutines through changed_. Outgoing data leaves only in sendTurn,
 * when the scheduler gives the channel its turn; write() merely leaves a view for it. in_, out_,
 * dead_ and userClosed_ are shared by all these paths and decide what may still be read or sent.
 * Everything runs on one loop, so state can change only where a coroutine waits.
 */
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
// The largest window SSH allows, 2^32 - 1 bytes.
constexpr std::uint64_t kMaxWindow = 0xffffffffu;

// Reason codes start at 1, so slot 0 is blank. Code 4 gives "resource shortage"; code 5 is past
// the table and gives "reason 5".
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
      initialWindow_(window),
      changed_(mux_->executor()),
      replies_(mux_->executor()),
      window_(mux_->budget(), mux_->roundTrip(), limits, window) {}

Channel::~Channel() {
  // The scheduler was given a reference to this object, so the channel must leave the round before
  // it is gone. Bytes nobody read go back to the budget, or they would count as held for as long
  // as the connection lasts.
  mux_->scheduler().remove(*this);
  unbuffer(ring_.size());
}

Transport& Channel::transport() {
  return mux_->transport();
}

Counters& Channel::counters() {
  return mux_->counters();
}

// --- The user's side.

Awaitable<Error> Channel::waitOpen() {
  // Keeps the channel alive while the coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  // Created only here, so waitOpen must have started before the peer's answer is dispatched:
  // without the signal, both answer handlers report a protocol error.
  if (!opened_) opened_.emplace(mux_->executor());
  co_await opened_->wait();
  if (!opened_->isSet()) {
    // The opener went away: so does the channel, once it is open.
    close();
    co_return ErrCanceled();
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
      // An empty buf returns 0 only when data is buffered; otherwise the call waits like any
      // other.
      if (buf.empty()) co_return std::size_t{0};
      const std::size_t n = ring_.pop(buf);
      if (ring_.empty()) ring_.reset();
      // First out of the held count, then credited, so that the credit is worked out without these
      // bytes.
      unbuffer(n);
      taken(n);
      co_return n;
    }
    if (ended(in_)) co_return errEOF();
    if (dead_) co_return dead_;
    co_await changed_.wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

Awaitable<Error> Channel::write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  // What an earlier write has left goes first.
  while (!writing_.empty()) {
    if (userClosed_) co_return errConnClosed();
    if (Error e = sendEnded()) co_return e;
    co_await changed_.wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
  if (data.empty()) co_return Error{};
  // Only a view: the caller's bytes must stay valid until write() returns.
  writing_ = data;
  setReady(true);
  // The channel's turns take it (sendTurn); the last one wakes us.
  for (;;) {
    if (writing_.empty()) co_return Error{};
    Error e = userClosed_ ? errConnClosed() : sendEnded();
    if (!e) {
      co_await changed_.wait();
      if (isCancelled(co_await asio::this_coro::cancellation_state)) e = ErrCanceled();
    }
    if (e) {
      // Withdraws the view, so that no later turn reads the caller's memory. Bytes already taken
      // by earlier turns remain sent.
      writing_ = {};
      setReady(false);
      co_return e;
    }
  }
}

Error Channel::sendEof() {
  if (Error e = sendEnded()) return e;
  // sendEnded() reports nothing while the channel is still opening, so this case needs its own
  // test.
  if (out_ == Flow::Opening) return errEOF();
  out_ = Flow::Eof;
  // DATA must not follow EOF, so the channel leaves the round before the message goes out.
  joinOrLeave();
  changed_.notifyAll();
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
  // SSH replies name no request and come in the order of the requests, so the send goes through
  // the queue that onReply delivers to.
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
  window_.close();
  // Abandoned, not failed: the peer may still answer these requests, and onReply must find them to
  // match.
  replies_.abandon(errConnClosed());
  // While Opening, the peer's channel number is unknown, so onOpenConfirmation sends the CLOSE
  // instead.
  if (out_ != Flow::Opening && out_ != Flow::Closed && !dead_) sendClose();
  joinOrLeave();
  changed_.notifyAll();
}

// --- The splice's side, and sending.

void Channel::setReady(bool ready) {
  ready_ = ready;
  joinOrLeave();
}

// Same accounting as read(), for bytes the splice has already used through buffered().
void Channel::consume(std::size_t n) {
  ring_.drop(n);
  if (ring_.empty()) ring_.reset();
  unbuffer(n);
  taken(n);
}

Error Channel::closed() const {
  // Tested first, so that the connection's own error wins over a plain EOF.
  if (dead_) return dead_;
  if (in_ == Flow::Closed || out_ == Flow::Closed) return errEOF();
  return {};
}

Error Channel::sendEnded() const {
  if (Error e = closed()) return e;
  return out_ == Flow::Eof ? errEOF() : Error{};
}

// To be called after a change to ready_, out_ or dead_, or when remoteWindow_ grows. It also runs
// when membership stays the same, so add() and remove() must tolerate repeats.
void Channel::joinOrLeave() {
  if (ready_ && canSend()) {
    mux_->scheduler().add(*this);
  } else {
    mux_->scheduler().remove(*this);
  }
}

std::size_t Channel::sendTurn() {
  if (!ready_ || !canSend()) return 0;
  // The lower bound keeps a peer that announced a maximum packet of 0 at one byte per message.
  // With a maximum of 65536 the chunk is 32768, and a remaining window of 10000 cuts the message
  // to 10000.
  const std::uint32_t chunk = std::clamp<std::uint32_t>(remoteMax_, 1, kMaxChunk);
  const std::size_t max = std::min<std::uint64_t>(remoteWindow_, chunk);
  Transport& t = transport();
  // Space for the header is reserved in front, and filled in once the data's length is known.
  const std::span<std::uint8_t> message = t.openData(msg::kDataHeader + max);
  const std::span<std::uint8_t> room = message.subspan(msg::kDataHeader, max);
  std::size_t n = 0;
  // A source goes first: while one is set, a pending write() is not served.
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
    // The message was already opened in the batch and must be withdrawn, as there is nothing to
    // put in it.
    t.dropData();
    return 0;
  }
  msg::encodeDataHeader(message.data(), remoteId_, static_cast<std::uint32_t>(n));
  // The window counts data without the header. It cannot go below zero, since the room offered was
  // no larger than the window.
  remoteWindow_ -= n;
  // A failed seal ends the transport, and with it the connection.
  t.sealData(msg::kDataHeader + n);
  return n;
}

// --- Receiving.

void Channel::unbuffer(std::size_t n) {
  // A true result means the exhaustion has ended, so the connection is told and waiting channels
  // can be credited.
  if (window_.release(n)) mux_->budgetRecovered();
}

void Channel::sendAdjust(std::uint32_t bytes) {
  if (bytes > 0) sendSmall(msg::kWindowAdjust, bytes);
}

Error Channel::takeWindow(std::size_t n) {
  if (Error e = checkOpen()) return e;
  // With 32768 bytes available, a message of 32768 passes and one of 32769 is a violation. Nothing
  // is deducted until both checks have passed.
  if (n > window_.available()) return protocol("data beyond the channel window");
  if (in_ == Flow::Eof) return protocol("data after EOF");
  window_.receive(n);
  return {};
}

// --- The dispatcher's side.

void Channel::setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  remoteId_ = remoteId;
  remoteWindow_ = window;
  remoteMax_ = maxPacket;
  in_ = Flow::Open;
  out_ = Flow::Open;
}

Error Channel::onOpenConfirmation(const msg::OpenConfirmation& m) {
  // Turns away a second answer, and an answer for a channel that the peer opened itself.
  if (in_ != Flow::Opening || !opened_ || opened_->isSet()) {
    return protocol("unexpected open confirmation");
  }
  // Must precede the CLOSE below, which is addressed with the peer's channel number.
  setPeer(m.sender, m.window, m.maxPacket);
  // Nobody wants this channel any more: it goes at once.
  if (userClosed_) sendClose();
  // The channel may have been marked ready before the peer's window was known.
  joinOrLeave();
  opened_->set();
  return {};
}

Error Channel::onOpenFailure(const msg::OpenFailure& m) {
  if (in_ != Flow::Opening || !opened_ || opened_->isSet()) {
    return protocol("unexpected open failure");
  }
  openErr_ = openRefused(m);
  // Over before it began; the id is free before the opener learns of it.
  in_ = Flow::Closed;
  out_ = Flow::Closed;
  window_.close();
  mux_->releaseChannel(localId_);
  opened_->set();
  return {};
}

Error Channel::onData(ByteView data) {
  // Charged even when the data is dropped below, so the peer is held to its window after our CLOSE
  // too.
  if (Error e = takeWindow(data.size())) return e;
  // After our CLOSE nobody reads any more: drop it.
  if (out_ == Flow::Closed) return {};
  std::size_t took = 0;
  // The sink is passed over while older bytes are buffered, or new data would overtake them. If it
  // takes 600 of 1000 bytes, those are credited now, and the other 400 are held until read or
  // consumed.
  if (sink_ && ring_.empty()) took = sink_(data);
  if (took > 0) taken(took);
  if (took < data.size()) {
    ring_.push(data.subspan(took));
    window_.hold(data.size() - took);
    changed_.notifyAll();
  }
  return {};
}

Error Channel::onExtendedData(ByteView data) {
  if (Error e = takeWindow(data.size())) return e;
  if (out_ == Flow::Closed) return {};
  // Discarded at once, but the window must still come back, also when
  // nobody reads the standard output.
  taken(data.size());
  return {};
}

Error Channel::onWindowAdjust(std::uint32_t bytes) {
  if (Error e = checkOpen()) return e;
  // The sum is made in 64 bits and cannot wrap: 0xfffffff0 + 0x20 is 0x100000010, which is cut to
  // 0xffffffff.
  remoteWindow_ = std::min(remoteWindow_ + bytes, kMaxWindow);
  joinOrLeave();
  changed_.notifyAll();
  return {};
}

Error Channel::onEof() {
  if (Error e = checkOpen()) return e;
  // Ends only the incoming direction: out_ stays as it is, and buffered data can still be read.
  in_ = Flow::Eof;
  window_.close();
  changed_.notifyAll();
  return {};
}

Error Channel::onClose() {
  if (Error e = checkOpen()) return e;
  in_ = Flow::Closed;
  replies_.abandon(errEOF());
  // Answers the peer's CLOSE, unless ours went first and this is the answer to it.
  if (out_ != Flow::Closed) sendClose();
  window_.close();
  joinOrLeave();
  changed_.notifyAll();
  // CLOSE has gone both ways.
  mux_->releaseChannel(localId_);
  return {};
}

Error Channel::onRequest(const msg::ChannelRequest& m) {
  // We offer nothing the peer could ask for ("exit-status", "eow@..."
  // need no answer; anything that wants one is refused).
  if (Error e = checkOpen()) return e;
  // A refusal is a message too, and none may follow our CLOSE.
  if (m.wantReply && out_ != Flow::Closed) sendSmall(msg::kChannelFailure);
  return {};
}

Error Channel::onReply(bool success) {
  if (in_ == Flow::Opening) return protocol("message before the open was confirmed");
  // Replies to requests that a close abandoned are matched and dropped.
  if (!replies_.deliver(success, {})) return protocol("channel request reply without a request");
  return {};
}

void Channel::onConnectionEnd(const Error& err) {
  // The first error is the one that callers see.
  if (!dead_) dead_ = err;
  // Releases waitOpen(), which finds no openErr_ and returns dead_.
  if (opened_) opened_->set();
  replies_.fail(err);
  window_.close();
  joinOrLeave();
  changed_.notifyAll();
}

Error Channel::sendSmall(std::uint8_t number, std::uint32_t value) {
  // The longest of these is the window adjustment: 1 byte of number, 4 of channel and 4 of value.
  // EOF and CLOSE take 5.
  std::uint8_t buf[9];
  const std::size_t n = msg::encodeSmall(buf, number, remoteId_, value);
  return mux_->send({buf, n});
}

void Channel::sendClose() {
  // Set before sending, so that CLOSE is not tried again even if the send fails.
  out_ = Flow::Closed;
  window_.close();
  sendSmall(msg::kClose);
}

Error Channel::checkOpen() const {
  // Eof passes both tests, because window adjustments, requests and CLOSE may follow it;
  // takeWindow refuses data after EOF itself.
  if (in_ == Flow::Opening) return protocol("message before the open was confirmed");
  if (in_ == Flow::Closed) return protocol("message after CLOSE");
  return {};
}

Error Channel::protocol(std::string_view what) const {
  return protocolError(format("%s on channel %d", {what, localId_}));
}

}  // namespace drel::ssh
