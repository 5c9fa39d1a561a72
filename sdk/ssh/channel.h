#pragma once
// One channel of a connection (RFC 4254 section 5): its two directions,
// what it holds of the peer's data, and the EOF/CLOSE exchange.
// Loop-local, like the connection it belongs to. Three parties use it, each
// through a section of its own below: the user (a connection wrapper, the
// node's event reader), the splice that joins it to a socket, and the
// connection's dispatcher.
//
// Each direction is a small state machine: Opening until the peer's side
// is known, Open while data flows, Eof once its EOF has gone (no more
// data; requests still may), Closed once its CLOSE has. Nothing is sent
// after our CLOSE, and the id goes back to the connection once CLOSE has
// gone both ways.
//
// Receiving. We grant the peer a window (window.h) and never hold more
// than it: a DATA message beyond the remaining window is a protocol error.
// Incoming data goes first to the channel's sink when it has one (a socket
// the data is spliced to takes it straight from the packet); what the sink
// cannot take, and all of it without a sink, is buffered until read, and
// counted against the connection's budget (budget.h). Extended data is
// discarded on arrival, and credited back at once.
//
// Sending. A channel with data to send and window left joins the
// connection's round (scheduler.h); in its turn it builds one DATA message
// in place in the transport's batch, filled by its source (the socket it
// is spliced to) or from a pending write().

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
#include "sdk/ssh/window.h"

namespace drel::ssh {

class Mux;
class Transport;
struct Counters;

class Channel final : public std::enable_shared_from_this<Channel>, private Sender {
 public:
  // `window`: granted at the open, already committed in the budget.
  Channel(std::shared_ptr<Mux> mux, std::uint32_t localId, ChannelLimits limits,
          std::uint32_t window);
  ~Channel();

  std::uint32_t localId() const { return localId_; }
  // The window granted at the open.
  std::uint32_t initialWindow() const { return initialWindow_; }
  Transport& transport();
  // The connection's figures (counters.h).
  Counters& counters();
  // Woken by data, EOF and CLOSE either way, window adjustments, the end
  // of a write, a source that ran dry, and the connection's end.
  Notifier& changed() { return changed_; }
  // Bytes of receive buffer held now (for tests).
  std::size_t bufferCapacity() const { return ring_.capacity(); }

  // --- The user's side: coroutines on the connection's executor, one
  // reader and one writer at a time. After close() everything fails with
  // errConnClosed(); after the connection's end, with its error.

  // A channel we opened: waits for the peer's confirmation or refusal. A
  // cancelled wait closes the channel: a confirmation that comes later is
  // answered with CLOSE.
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
  // Sends CLOSE (once; at the confirmation, for a channel not yet
  // confirmed) and drops what is buffered; replies to requests still
  // outstanding are dropped.
  void close();

  // --- The splice's side (splice.h): moving bytes without a copy.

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
  // Our EOF has gone, and our CLOSE not yet.
  bool eofSent() const { return out_ == Flow::Eof; }
  // No more data will come in: the peer sent EOF or CLOSE, the channel
  // was closed, or the connection ended.
  bool inputEnded() const { return ended(in_) || userClosed_ || dead_; }
  // The peer sent EOF (and not CLOSE): it goes on reading what we send.
  bool peerHalfClosed() const { return in_ == Flow::Eof && !userClosed_ && !dead_; }

  // --- The dispatcher's side (mux.cc). An error is a protocol violation
  // by the peer.

  // A channel the peer opened: its side is known at once.
  void setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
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
  void resumeCredit() { sendAdjust(window_.credit()); }

 private:
  // Where one direction stands.
  enum class Flow : std::uint8_t { Opening, Open, Eof, Closed };
  static bool ended(Flow f) { return f == Flow::Eof || f == Flow::Closed; }

  std::size_t sendTurn() override;
  // Whether the channel may send data now: open, not ended, window left.
  bool canSend() const { return out_ == Flow::Open && !dead_ && remoteWindow_ > 0; }
  void joinOrLeave();
  // Why nothing at all will be sent again (CLOSE either way, the
  // connection ended); requests may still go after our EOF.
  Error closed() const;
  // Bytes that left the receive buffer, and bytes that left the channel.
  void unbuffer(std::size_t n);
  void taken(std::size_t n) { sendAdjust(window_.taken(n)); }
  void sendAdjust(std::uint32_t bytes);
  Error sendSmall(std::uint8_t number, std::uint32_t value = 0);
  void sendClose();
  Error checkOpen() const;
  Error takeWindow(std::size_t n);
  Error protocol(std::string_view what) const;

  const std::shared_ptr<Mux> mux_;
  const std::uint32_t localId_;
  const std::uint32_t initialWindow_;
  Notifier changed_;

  Flow in_ = Flow::Opening;   // from the peer
  Flow out_ = Flow::Opening;  // to the peer
  bool userClosed_ = false;
  Error dead_;                    // why the connection ended
  std::optional<Signal> opened_;  // our own open only
  Error openErr_;

  // Sending: the peer's side, and what feeds our DATA.
  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMax_ = 0;
  Source source_;
  bool ready_ = false;
  std::span<const std::uint8_t> writing_;  // what write() has left to send
  ReplyQueue replies_;

  // Receiving.
  ReceiveWindow window_;
  Sink sink_;
  ByteRing ring_;
};

}  // namespace drel::ssh
