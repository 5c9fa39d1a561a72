#pragma once
// The write path of a transport: every message is sealed, in the order it
// is sent, into one buffer, and one coroutine writes that buffer to the
// socket while the next batch collects in a second one.
//
// Channel data is sealed only while the buffer is below its high mark; it
// waits in the local socket meanwhile, where the kernel keeps it. So a
// message that is not channel data (a keepalive, a window adjustment, a key
// exchange message) never queues behind more than a high mark of data, and
// the memory of the write path is bounded whatever the peer does.
//
// Before the connection runs its write loop (during the handshake), the
// transport writes what was queued with flush().

#include <cstddef>

#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/buffer.h"
#include "sdk/ssh/packet.h"

namespace drel::ssh {

class Outbox {
 public:
  // Sealed bytes from which channel data waits.
  static constexpr std::size_t kHighMark = 256 * 1024;

  Outbox(Socket& socket, const Executor& ex);

  PacketWriter& writer() { return wr_; }

  // Seals one message (head followed by body) and queues it.
  Error queue(ByteView head, ByteView body = {});
  // Queues bytes as they are (the identification line).
  void queueRaw(ByteView data) { filling_.append(data); }
  // A message built in place: a payload of up to maxPayload bytes, then
  // seal() with its size, or drop(). Nothing else is queued in between.
  std::span<std::uint8_t> open(std::size_t maxPayload);
  Error seal(std::size_t payloadSize);
  void drop();

  // Whether channel data may be sealed now.
  bool roomForData() const { return !closed_ && filling_.size() < kHighMark; }
  // Woken when the writer took a batch (room for data again), when a
  // batch was written, and when the outbox closed.
  Notifier& room() { return room_; }
  // Bytes queued and not yet written.
  std::size_t pending() const { return filling_.size() + writing_.size(); }

  // Writes what is queued until close() or a failed write, which it
  // returns.
  Awaitable<Error> run();
  bool running() const { return running_; }
  // Writes everything queued now (before run()).
  Awaitable<Error> flush();
  // Stops the write loop; the socket is the transport's to close.
  void close();

 private:
  Error writeError(const asio::error_code& ec) const;

  Socket& socket_;
  PacketWriter wr_;
  Buffer filling_;
  Buffer writing_;
  Notifier wake_;  // the write loop's: something was queued, or close
  Notifier room_;
  bool running_ = false;
  bool idle_ = false;  // the write loop waits for something to write
  bool closed_ = false;
};

}  // namespace drel::ssh
