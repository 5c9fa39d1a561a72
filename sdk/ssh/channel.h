#pragma once
// One channel of a connection (RFC 4254 section 5): its flow control, what
// it holds of the peer's data, and the EOF/CLOSE exchange. Loop-local, like
// the connection it belongs to.
//
// Flow control. We grant the peer `window` bytes and never hold more than
// that: a DATA message beyond the remaining window is a protocol error.
// Incoming data goes first to the channel's sink when it has one (a socket
// the data is spliced to takes it straight from the packet); what the sink
// cannot take, and all of it without a sink, is buffered until read. Bytes
// taken (and extended data, discarded on arrival) are credited back with
// one WINDOW_ADJUST once half the window is used.
//
// Sending. Data is built in place in the transport's write path, no larger
// than the peer's window and maximum packet allow, and only while the
// transport has room. Nothing for the channel is sent after its CLOSE; its
// id goes back to the connection once CLOSE has gone both ways.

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

namespace drel::ssh {

class Mux;
class Transport;
struct Counters;

struct ChannelLimits {
  std::uint32_t window = 2 * 1024 * 1024;  // granted to the peer per channel
  std::uint32_t maxPacket = 32 * 1024;     // largest DATA we accept / send
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Mux> mux, std::uint32_t localId, ChannelLimits limits);
  ~Channel();

  std::uint32_t localId() const { return localId_; }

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
  // The oldest buffered bytes in one piece, and taking them out.
  ByteView buffered() const { return ring_.front(); }
  void consume(std::size_t n);
  // Whether data may be sent now: open, window left, transport room.
  bool canSend() const;
  // Why no data will ever be sent again (our EOF, CLOSE either way, the
  // connection ended); absent while sending may still come.
  Error sendEnded() const;
  // Why nothing at all will be sent again (CLOSE either way, the
  // connection ended); requests may still go after our EOF.
  Error closed() const;
  // Room for up to max bytes of data built in place; then sealData() with
  // the count, or dropData().
  std::span<std::uint8_t> openData(std::size_t max);
  Error sealData(std::size_t n);
  void dropData();
  // The peer sent EOF or CLOSE, the channel was closed, or the connection
  // ended: no more data will come in.
  bool inputEnded() const { return eofReceived_ || closeReceived_ || userClosed_ || dead_; }
  bool remoteWindowOpen() const { return remoteWindow_ > 0; }
  // Woken by data, EOF, CLOSE, window adjustments and the connection's end.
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

  // Bytes of receive buffer held now (for tests).
  std::size_t bufferCapacity() const { return ring_.capacity(); }

 private:
  // Credits bytes that left the channel back to the peer's window.
  void taken(std::size_t n);
  Error sendSmall(std::uint8_t number, std::uint32_t value = 0);
  void sendClose();
  void releaseIfDone();
  Error checkOpen() const;
  Error takeWindow(std::size_t n);
  Error protocol(std::string_view what) const;

  const std::shared_ptr<Mux> mux_;
  const std::uint32_t localId_;
  const ChannelLimits limits_;
  Notifier changed_;
  Sink sink_;
  ByteRing ring_;
  ReplyQueue replies_;
  std::optional<Signal> opened_;  // our own open only
  Error openErr_;
  Error dead_;

  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMax_ = 0;
  std::span<std::uint8_t> open_;  // the DATA message open in place

  // Our side of flow control: localWindow_ + buffered + pendingAdjust_
  // equals the granted window while the channel is open.
  std::uint32_t localWindow_;
  std::uint32_t pendingAdjust_ = 0;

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
