#pragma once
// One channel of a connection: its flow control, its receive buffer and
// the EOF/CLOSE exchange.
//
// Flow control. We grant the peer `window` bytes and never buffer more than
// that: a DATA message beyond the remaining window is a protocol error.
// Data the reader consumes (and extended data, which we discard on arrival)
// is credited back with one WINDOW_ADJUST once half the window is used.
// Writes go out in pieces no larger than the peer's maximum packet and wait
// for the peer's window.
//
// Sending. Every message for the channel is counted while it is being
// written; CLOSE goes out only after the last one has, and nothing for the
// channel goes out after CLOSE. The channel's id is given back to the
// connection once CLOSE has gone both ways.
//
// Tasks. read/write/close/request come from users; on*() from the
// connection's reader task, which never writes to the transport itself
// (a write can wait for socket room or a key exchange, and a waiting
// reader reads nothing); what it must answer goes through the connection's
// control writer.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/base/error.h"
#include "sdk/base/sync.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/requests.h"
#include "sdk/ssh/ring.h"

namespace drel::ssh {

class Connection;

struct ChannelLimits {
  std::uint32_t window = 2 * 1024 * 1024;  // granted to the peer per channel
  std::uint32_t maxPacket = 32 * 1024;     // largest DATA we accept / send
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Connection> conn, std::uint32_t localId, ChannelLimits limits);

  std::uint32_t localId() const { return localId_; }

  // A channel the peer opened: its side is known at once.
  void setPeer(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
  // A channel we opened: waits for the peer's confirmation or refusal.
  Error waitOpen();

  // Reads buffered channel data, waiting for some. errEOF after the peer's
  // EOF or CLOSE once everything was read; data that arrived before the
  // connection ended is still read, then the connection's error follows.
  Result<std::size_t> read(std::span<std::uint8_t> buf);
  Error write(std::span<const std::uint8_t> data);
  // Sends CLOSE (once the messages in flight are out) and frees the buffer.
  Error close();
  Error sendEof();
  // A channel request with want-reply; true for CHANNEL_SUCCESS.
  Result<bool> request(std::string_view type, ByteView data);

  // From the reader task. An error is a protocol violation by the peer.
  Error onOpenConfirmation(const msg::OpenConfirmation& m);
  Error onOpenFailure(const msg::OpenFailure& m);
  // Buffers data for the reader. With wakeLater the reader is not woken:
  // *wakeLater tells whether the caller must call wakeReaders() (before
  // it next waits for input).
  Error onData(ByteView data, bool* wakeLater = nullptr);
  void wakeReaders();
  Error onExtendedData(ByteView data);
  Error onWindowAdjust(std::uint32_t bytes);
  Error onEof();
  Error onClose();
  Error onRequest(const msg::ChannelRequest& m);
  Error onReply(bool success);
  void onConnectionEnd(const Error& err);

  // From the control writer.
  void flushAdjust();
  void replyFailure();
  void replyClose();

  // Bytes of receive buffer held now (for tests).
  std::size_t bufferCapacity() const;

 private:
  bool beginSendLocked();
  void endSend();
  bool takeCloseLocked();
  void sendClose();
  void releaseIfDone();
  Error sendSmall(std::uint8_t number, std::uint32_t value = 0);
  Error checkOpenLocked() const;
  // Counts incoming data of either kind against our window; data beyond
  // it or after the peer's EOF is a protocol error.
  Error takeWindowLocked(std::size_t n);
  Error protocolLocked(std::string_view what) const;

  const std::shared_ptr<Connection> conn_;
  const std::uint32_t localId_;
  const ChannelLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // data, window, EOF/CLOSE, end
  bool confirmed_ = false;
  Signal opened_;
  Error openErr_;
  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMax_ = 0;

  // Our side of flow control: localWindow_ + buffered + pendingAdjust_
  // equals the granted window while the channel is open.
  std::uint32_t localWindow_;
  std::uint32_t pendingAdjust_ = 0;
  bool adjustPosted_ = false;
  ByteRing ring_;

  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool userClosed_ = false;
  bool closeWanted_ = false;
  bool closeSent_ = false;
  bool released_ = false;
  int inflight_ = 0;
  Error dead_;

  ReplyQueue replies_;

  std::mutex writeMu_;  // one write at a time
};

}  // namespace drel::ssh
