#pragma once
// One channel of a connection (RFC 4254 section 5): its flow control, what
// it holds of the peer's data, and the EOF/CLOSE exchange. Loop-local, like
// the connection it belongs to.
//
// Receiving. We grant the peer a window and never hold more than it: a
// DATA message beyond the remaining window is a protocol error. Incoming
// data goes first to the channel's sink when it has one (a socket the data
// is spliced to takes it straight from the packet); what the sink cannot
// take, and all of it without a sink, is buffered until read, and counted
// against the connection's budget (budget.h). Bytes are credited back as
// they leave (and extended data, discarded on arrival, at once), once half
// a small window or a quarter of a large one was taken. The window starts
// at 2 MiB (less when the budget is short) and follows the reader: once
// per round trip it grows to twice what the reader took in one, within
// the budget, so a busy channel on a long link keeps the link full; one
// whose reader is slow never grows it, and one that idles (or finds the
// budget short) gives it back by not having it re-granted.
//
// Sending. A channel with data to send and window left joins the
// connection's round (scheduler.h); in its turn it builds one DATA message
// in place in the transport's batch, filled by its source (the socket it
// is spliced to) or from a pending write(). Nothing for the channel is
// sent after its CLOSE; its id goes back to the connection once CLOSE has
// gone both ways.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <drel/error.h>
#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/requests.h"
#include "sdk/ssh/ring.h"
#include "sdk/ssh/scheduler.h"

namespace drel::ssh {

class Mux;
class ReceiveBudget;
class Transport;
struct Counters;

struct ChannelLimits {
  std::uint32_t window = 2 * 1024 * 1024;      // granted to the peer at the open
  std::uint32_t maxWindow = 16 * 1024 * 1024;  // the most a window grows to
  std::uint32_t maxPacket = 32 * 1024;         // largest DATA we accept / send
};

class Channel final : public std::enable_shared_from_this<Channel>, private Sender {
 public:
  // `window`: granted at the open, already committed in the budget.
  Channel(std::shared_ptr<Mux> mux, std::uint32_t localId, ChannelLimits limits,
          std::uint32_t window);
  ~Channel();

  std::uint32_t localId() const { return localId_; }
  // The window granted at the open.
  std::uint32_t initialWindow() const { return initialWindow_; }

  // A channel the peer opened: its side is known at once.
  void setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
  // A channel we opened: waits for the peer's confirmation or refusal. A
  // cancelled wait leaves the open to end by itself: a confirmation that
  // comes later closes the channel at once.
  Awaitable<Error> waitOpen();

  // Reads buffered data, waiting for some. errEOF after the peer's EOF or
  // CLOSE once everything was read; data that arrived before the
  // connection ended is still read, then the connection's error follows.
  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // Sends all of data, in the channel's turns; one write at a time.
  Awaitable<Error> write(std::span<const std::uint8_t> data);
  Error sendEof();
  // A channel request with want-reply; true for CHANNEL_SUCCESS.
  Awaitable<Result<bool>> request(std::string_view type, ByteView data);
  // Sends CLOSE (once) and drops what is buffered; later reads and writes
  // fail, and replies to requests still outstanding are dropped.
  void close();

  // --- Moving bytes without a copy (splice.h).
  // Offered every incoming DATA first; returns how many bytes it took.
  using Sink = std::function<std::size_t(ByteView)>;
  void setSink(Sink sink) { sink_ = std::move(sink); }
  // Fills the DATA message of the channel's turn: reads up to room.size()
  // bytes into it and returns the count, or 0 when it has nothing now
  // (then it calls setReady(false) first, or the channel would be asked
  // again).
  using Source = std::function<std::size_t(std::span<std::uint8_t> room)>;
  void setSource(Source source) { source_ = std::move(source); }
  // Whether the source has data: the channel is in the connection's round
  // while it has, and may send.
  void setReady(bool ready);
  bool ready() const { return ready_; }
  // The oldest buffered bytes in one piece, and taking them out.
  ByteView buffered() const { return ring_.front(); }
  void consume(std::size_t n);
  // Why no data will ever be sent again (our EOF, CLOSE either way, the
  // connection ended); absent while sending may still come.
  Error sendEnded() const;
  // Why nothing at all will be sent again (CLOSE either way, the
  // connection ended); requests may still go after our EOF.
  Error closed() const;
  // The peer sent EOF or CLOSE, the channel was closed, or the connection
  // ended: no more data will come in.
  bool inputEnded() const { return eofReceived_ || closeReceived_ || userClosed_ || dead_; }
  // The peer sent EOF (and not CLOSE): it goes on reading what we send.
  bool peerHalfClosed() const { return eofReceived_ && !closeReceived_ && !userClosed_ && !dead_; }
  // Woken by data, EOF, CLOSE, window adjustments, the end of a write, a
  // source that ran dry, and the connection's end.
  Notifier& changed() { return changed_; }
  Transport& transport();
  // The connection's figures (counters.h).
  Counters& counters();

  // --- From the connection's dispatch. An error is a protocol violation
  // by the peer.
  Error onOpenConfirmation(const msg::OpenConfirmation& m);
  Error onOpenFailure(const msg::OpenFailure& m);
  Error onData(ByteView data);
  Error onExtendedData(ByteView data);
  Error onWindowAdjust(std::uint32_t bytes);
  Error onEof();
  Error onClose();
  Error onRequest(const msg::ChannelRequest& m);
  Error onReply(bool success);
  void onConnectionEnd(const Error& err);

  // The connection's budget was exhausted and is not any more: credits
  // what waited.
  void resumeCredit() { credit(); }

  // Bytes of receive buffer held now (for tests).
  std::size_t bufferCapacity() const { return ring_.capacity(); }

 private:
  std::size_t sendTurn() override;
  // Whether the channel may send data now: open, not ended, window left.
  bool canSend() const;
  void joinOrLeave();
  // Bytes that left the receive buffer.
  void unbuffer(std::size_t n);
  // Bytes that left the channel: credited back to the peer's window.
  void taken(std::size_t n);
  // Sizes the window by what the reader took in the last round trip.
  void measure(std::size_t n);
  // Sends WINDOW_ADJUST for what was taken, resized as measured and as the
  // budget allows.
  void credit();
  // Whether more data may come: open, no EOF or CLOSE, not ended.
  bool receiving() const;
  // Gives back to the budget what the window no longer needs once no more
  // data can come: all but what is still buffered.
  void settleGrant();
  ReceiveBudget& budget();
  Error sendSmall(std::uint8_t number, std::uint32_t value = 0);
  void sendClose();
  void releaseIfDone();
  Error checkOpen() const;
  Error takeWindow(std::size_t n);
  Error protocol(std::string_view what) const;

  const std::shared_ptr<Mux> mux_;
  const std::uint32_t localId_;
  const ChannelLimits limits_;
  const std::uint32_t initialWindow_;
  Notifier changed_;
  Sink sink_;
  Source source_;
  std::span<const std::uint8_t> writing_;  // what write() has left to send
  bool ready_ = false;
  ByteRing ring_;
  ReplyQueue replies_;
  std::optional<Signal> opened_;  // our own open only
  Error openErr_;
  Error dead_;

  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMax_ = 0;

  // Our side of flow control: localWindow_ + buffered + pendingAdjust_
  // equals grant_ while data may come, and grant_ is what the budget has
  // committed for this channel.
  std::uint32_t localWindow_;
  std::uint32_t pendingAdjust_ = 0;
  std::uint32_t grant_;
  std::uint32_t target_;  // the window the reader's pace asks for
  // Bytes the reader took since cycleStart_ (a round trip at least), and
  // when it last took any.
  std::uint64_t cycleBytes_ = 0;
  TimePoint cycleStart_;
  TimePoint lastTaken_;
  // Data received in all; the round-trip sample under way: the first byte
  // beyond probeLimit_ needed the adjustment sent at probeAt_.
  std::uint64_t received_ = 0;
  std::uint64_t probeLimit_ = 0;
  TimePoint probeAt_{};
  bool probing_ = false;

  bool confirmed_ = false;
  bool openAbandoned_ = false;
  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool userClosed_ = false;
  bool eofSent_ = false;
  bool closeSent_ = false;
  bool released_ = false;
};

}  // namespace drel::ssh
