#pragma once
// The transport layer of one SSH connection (RFC 4253), on the event loop:
// the identification exchange, the packet reader, message rules by stage,
// and the two rooms it delegates to: the key exchange (key_exchange.h)
// and the write path (outbox.h).
//
// Reading. One coroutine reads (the handshake, then the connection's read
// loop): poll() hands out the next message that is already buffered, fill()
// waits for more bytes. Transport messages (key exchange, IGNORE, DEBUG,
// UNIMPLEMENTED, DISCONNECT) are dealt with inside; the caller sees only
// the messages of its own layer.
//
// Writing. send() seals a message at once or holds it while a key exchange
// needs that, and never waits. Channel data is pulled: the write loop calls
// the data source when it has room in its batch, and the source builds
// DATA messages in place (openData / sealData) while canSendData() says
// so. What waits below that is kept short (queue_sizer.h), so
// that the order chosen here is the order on the wire.
//
// Everything runs on the socket's executor; nothing here is thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/key_exchange.h"
#include "sdk/ssh/outbox.h"
#include "sdk/ssh/packet.h"

namespace drel::ssh {

// Which messages poll() hands up: those of user authentication before it
// succeeds, those of the connection layer after.
enum class Stage { kex, auth, connected };

class Transport {
 public:
  Transport(Socket socket, const ClientConfig& config, AlgorithmLists lists);
  ~Transport();
  // A transport whose handshake counts as done: unprotected packets, the
  // connected stage, no re-keying of its own. Tests of the connection
  // layer play the server with plain packets at the socket's other end.
  static std::unique_ptr<Transport> withoutHandshake(Socket socket);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The identification exchange and the first key exchange, with the host
  // key checked by `check` (which must outlive the call).
  Awaitable<Error> handshake(std::string_view dialed, const HostKeyCallback& check);
  void setStage(Stage s);

  // The next message for the layer above that is buffered already, or
  // nullopt when more bytes must come first. The view holds until the
  // next poll() or fill(). An error ends the transport.
  Result<std::optional<ByteView>> poll();
  // Waits for more bytes from the socket. Before the write loop runs it
  // writes out what is queued first.
  Awaitable<Error> fill();
  // poll() and fill() until a message comes (the handshake's reader).
  Awaitable<Result<ByteView>> readMessage();

  // Sends one message (head followed by body). Never waits.
  Error send(ByteView head, ByteView body = {});

  // The connection layer's data source (outbox.h): called by the write
  // loop before it takes a batch. dataReady() tells the write loop that the
  // source has something again.
  void setDataSource(std::function<void()> source) { out_.setDataSource(std::move(source)); }
  void dataReady() { out_.poke(); }
  // Channel data, built in place from the data source: allowed while no
  // key exchange holds messages and the batch has room.
  bool canSendData() const { return !failed_ && !kex_.holding() && out_.roomForData(); }
  std::span<std::uint8_t> openData(std::size_t maxPayload) { return out_.open(maxPayload); }
  Error sealData(std::size_t payloadSize);
  void dropData() { out_.drop(); }

  // The write loop: runs until the transport closes.
  Awaitable<Error> writeLoop();

  // Ends the transport with `why` (the first reason stays): the socket is
  // closed, pending reads and writes end.
  void close(const Error& why);
  bool closed() const { return static_cast<bool>(failed_); }
  // Why the transport ended; absent while it runs.
  const Error& err() const { return failed_; }

  Executor executor() { return socket_.get_executor(); }
  NetAddr localAddr() const { return local_; }
  NetAddr remoteAddr() const { return remote_; }
  const std::string& serverVersion() const { return serverVersion_; }
  const Algorithms& algorithms() const { return kex_.algorithms(); }
  std::uint64_t kexCount() const { return kex_.count(); }
  // Bytes queued for the socket and not yet written.
  std::size_t pendingOutput() const { return out_.pending(); }

 private:
  Awaitable<Error> exchangeVersions();
  // fill() in two steps: queued output out first (before the write loop
  // runs), then one read; a cancelled read leaves the transport as it was.
  Awaitable<Error> flushIfIdle();
  Awaitable<Error> readMore();
  // Handles one received message; sets deliver when it is for the caller.
  Error dispatch(ByteView payload, bool& deliver);
  Error fail(const Error& e);
  Error readError(const asio::error_code& ec) const;

  Socket socket_;
  const NetAddr local_;
  const NetAddr remote_;
  Outbox out_;
  PacketReader rd_;
  KeyExchange kex_;
  Stage stage_ = Stage::kex;
  std::string serverVersion_;
  Error failed_;
};

}  // namespace drel::ssh
