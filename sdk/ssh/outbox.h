#pragma once
// The write path of a transport: every message is sealed, in the order it
// is sent, into one buffer, and one coroutine writes that buffer to the
// socket while the next batch collects in a second one.
//
// Messages that are not channel data are sealed the moment they are sent.
// Channel data is pulled instead: each time the write loop is about to
// take a batch it calls the data source, which builds DATA messages in
// place until the batch is full. So data is sealed only behind every other
// message sent before, and never more than a batch of it waits in user
// space; the batch and what the kernel holds unsent follow the link's
// rate (queue_sizer.h). A keepalive, a window adjustment or a key exchange
// message thus waits behind a millisecond or two of data, not megabytes,
// and the memory of the write path is bounded whatever the peer does.
//
// Before the connection runs its write loop (during the handshake), the
// transport writes what was queued with flush().

#include <cstddef>
#include <functional>

#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/buffer.h"
#include "sdk/ssh/packet.h"
#include "sdk/ssh/queue_sizer.h"

namespace drel::ssh {

class Outbox {
 public:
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

  // Called by the write loop before it takes a batch; it adds channel data
  // while roomForData() holds.
  void setDataSource(std::function<void()> source) { source_ = std::move(source); }
  // Whether channel data may be sealed now: only while the data source
  // runs, and until the batch is full.
  bool roomForData() const { return pulling_ && !closed_ && filling_.size() < queue_.batch(); }
  // The data source has data again: wakes an idle write loop.
  void poke() {
    if (idle_) wake_.notifyAll();
  }
  // Woken when the writer took a batch, when a batch was written, and when
  // the outbox closed.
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
  QueueSizer queue_;
  PacketWriter wr_;
  Buffer filling_;
  Buffer writing_;
  Notifier wake_;  // the write loop's: something was queued, or close
  Notifier room_;
  std::function<void()> source_;
  bool running_ = false;
  bool idle_ = false;  // the write loop waits for something to write
  bool pulling_ = false;
  bool closed_ = false;
};

}  // namespace drel::ssh
