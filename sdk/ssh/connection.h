#pragma once
// The multiplexer under a Client: one reader task that reads every message
// and dispatches it, a control writer task that sends what the reader must
// answer, the channel table, the global-request queue and the table of
// live remote forwards. Any task may send.
//
// When the transport fails, the peer breaks the protocol or the client is
// closed, fail() records the reason, closes the transport and ends every
// pending call: global requests, channel reads, writes and requests, and
// accepts.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/sync.h"
#include "sdk/ssh/channel.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/requests.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

class ForwardState;

// A message the reader task needs sent; the control writer sends it.
struct CtlItem {
  enum class Kind { requestFailure, openFailure, windowAdjust, channelFailure, closeReply };
  CtlItem() = default;
  CtlItem(Kind k, std::shared_ptr<Channel> c = nullptr, std::uint32_t rcpt = 0,
          std::uint32_t why = 0)
      : kind(k), ch(std::move(c)), recipient(rcpt), reason(why) {}

  Kind kind = Kind::requestFailure;
  std::shared_ptr<Channel> ch;  // for the channel kinds
  std::uint32_t recipient = 0;  // openFailure: the peer's channel
  std::uint32_t reason = 0;     // openFailure: the reason code
};

struct ConnectionLimits {
  ChannelLimits channel;
  // Unanswered control messages (replies to the peer's requests and
  // opens) before we decide the peer floods us without reading.
  std::size_t maxControlBacklog = 64 * 1024;
  // Forwarded opens that may wait for accept per listener; more are
  // refused with "resource shortage".
  std::size_t maxPendingOpens = 4096;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<Transport> transport, ConnectionLimits limits);

  // Starts the reader and the control writer.
  void start();

  // Writes one message from the calling task. A failed write ends the
  // connection.
  Error send(ByteView payload);
  // The same for a message made of a head and a body (channel data).
  Error send(ByteView head, ByteView body);
  // Queues a message for the control writer (reader task only).
  void post(CtlItem item);

  // Ends the connection with `err` (the first reason stays).
  void fail(const Error& err);
  Error err() const;
  Signal done() const { return done_; }
  const Transport& transport() const { return *transport_; }
  const ConnectionLimits& limits() const { return limits_; }

  ReplyQueue& globalReplies() { return global_; }

  // A channel under a fresh id, registered for incoming messages.
  Result<std::shared_ptr<Channel>> newChannel();
  // Frees an id once CLOSE has gone both ways or the open was refused.
  void releaseChannel(std::uint32_t id);
  std::size_t liveChannels() const;

  // The forward table. addForward runs on the reader task, when the
  // forward's success reply arrives.
  void addForward(const std::shared_ptr<ForwardState>& f);
  void removeForward(const ForwardState* f);

 private:
  void readLoop();
  void writeLoop();
  Error dispatch(ByteView payload);
  Error onChannelOpen(const msg::ChannelOpen& m);
  std::shared_ptr<Channel> lookup(std::uint32_t id);
  void sendCtl(const CtlItem& item);
  // Wakes the readers of channels that received data since the last call.
  void flushWakes();

  const std::unique_ptr<Transport> transport_;
  const ConnectionLimits limits_;
  ReplyQueue global_;
  Signal done_;

  // The reader task's own: channels whose readers wait for a wake-up.
  // Their data is woken for once per read of the stream rather than once
  // per message.
  bool batchWakes_ = false;
  std::vector<std::shared_ptr<Channel>> toWake_;

  mutable std::mutex mu_;  // guards everything below
  Error err_;
  bool dead_ = false;
  std::vector<std::shared_ptr<Channel>> slots_;  // index = local id
  std::vector<std::uint32_t> free_;
  std::vector<std::shared_ptr<ForwardState>> forwards_;
  std::deque<CtlItem> ctl_;
  std::condition_variable ctlCv_;
};

// Protocol errors: "ssh: protocol error: " and what went wrong.
Error protocolError(std::string_view what);

}  // namespace drel::ssh

namespace drel::ssh {

class Client;

// startClient with other limits; `inner`, when given, receives the
// connection for tests that look inside.
std::shared_ptr<Client> startClient(std::unique_ptr<Transport> transport,
                                    const ConnectionLimits& limits,
                                    std::shared_ptr<Connection>* inner = nullptr);

}  // namespace drel::ssh
