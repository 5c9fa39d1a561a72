/*
 * Carries SSH packets over one socket and sorts what arrives into messages handled here and
 * messages for the layer above. handshake() trades identification lines and drives the first key
 * exchange; afterwards the caller alternates poll() and fill(), directly or through readMessage().
 * Received packets go through dispatch(), where kex_ looks at them before the stage decides on
 * delivery. Outgoing messages go to out_, or to kex_ while an exchange holds them. Failures other
 * than a cancelled read end in fail(), which keeps the first reason in failed_ and closes the
 * socket.
 */
#include "sdk/ssh/transport.h"

#include <algorithm>

#include "sdk/base/text.h"
#include "sdk/ssh/algorithms.h"

namespace drel::ssh {

namespace {

constexpr std::string_view kClientVersion = "SSH-2.0-drel";
// Lines a server may send before its identification, and their lengths.
constexpr int kMaxPreambleLines = 64;
constexpr std::size_t kMaxPreambleLine = 1024;
// RFC 4253 section 4.2: 255 characters with CR LF.
constexpr std::size_t kMaxVersionLine = 253;
// Output not yet written from which we stop reading: a peer that sends
// requests without reading our replies is slowed down by TCP itself.
constexpr std::size_t kReadPause = 1 << 20;
// How long our first KEXINIT waits for the server's (see key_exchange.h).
constexpr auto kKexInitGrace = std::chrono::seconds(1);

// SSH numbers its messages by layer: 50 to 79 for user authentication, 80 to 127 for the
// connection protocol. A channel message such as 90 arriving in Stage::auth is not delivered;
// dispatch() answers it with UNIMPLEMENTED unless kex_ handled or rejected it first.
bool passesUp(Stage s, std::uint8_t m) {
  switch (s) {
    case Stage::kex:
      return false;
    case Stage::auth:
      return m == kMsgServiceAccept || (m >= 50 && m <= 79);
    case Stage::connected:
      return m >= 80 && m <= 127;
  }
  return false;
}

// RFC 4253 section 11.1.
std::string_view reasonText(std::uint32_t code) {
  static constexpr std::string_view kReasons[] = {
      "host not allowed to connect",
      "protocol error",
      "key exchange failed",
      "reserved",
      "MAC error",
      "compression error",
      "service not available",
      "protocol version not supported",
      "host key not verifiable",
      "connection lost",
      "by application",
      "too many connections",
      "auth cancelled by user",
      "no more auth methods available",
      "illegal user name",
  };
  // Codes start at 1 and the array at 0: code 2 reads kReasons[1], "protocol error", while 0 and
  // 16 fall outside the 15 entries.
  if (code >= 1 && code <= std::size(kReasons)) return kReasons[code - 1];
  return "unknown reason";
}

Error onDisconnect(ByteView payload) {
  WireReader r(payload);
  std::uint8_t type = 0;
  std::uint32_t code = 0;
  std::string_view text;
  if (!r.byte(type) || !r.uint32(code) || !r.string(text)) {
    return Error::make("ssh: the server disconnected");
  }
  return Error::make(format("ssh: the server disconnected (%s, %d): %s",
                            {reasonText(code), code, peerText(text)}));
}

}  // namespace

Transport::Transport(Socket socket, const ClientConfig& config, AlgorithmLists lists)
    : socket_(std::move(socket)),
      local_(localAddrOf(socket_)),
      remote_(remoteAddrOf(socket_)),
      out_(socket_, socket_.get_executor()),
      kex_(out_, rd_, std::move(lists), config) {
  kex_.offerStrictKex(config.offerStrictKex);
}

// Writes stage_ directly instead of calling setStage(), which would also enable re-keying.
std::unique_ptr<Transport> Transport::withoutHandshake(Socket socket) {
  auto t = std::make_unique<Transport>(std::move(socket), ClientConfig{}, defaultAlgorithms());
  t->kex_.assumeInitialDone();
  t->stage_ = Stage::connected;
  return t;
}

Transport::~Transport() {
  asio::error_code ec;
  socket_.close(ec);
}

Awaitable<Error> Transport::handshake(std::string_view dialed, const HostKeyCallback& check) {
  const std::string line = std::string(kClientVersion) + "\r\n";
  out_.queueRaw(asBytes(line));
  if (Error e = co_await exchangeVersions()) co_return e;
  // Has to follow exchangeVersions(), which fills serverVersion_. The SSH exchange hash covers the
  // identification strings without CR LF, hence kClientVersion here and not line.
  kex_.setPeer(std::string(kClientVersion), serverVersion_, std::string(dialed), remote_, check);
  while (!kex_.initialDone()) {
    auto m = poll();
    if (!m.ok()) co_return m.error();
    // passesUp() delivers nothing in Stage::kex, so a message here followed the end of the
    // exchange in the same buffer, after poll() had moved to Stage::auth. No request has gone out
    // yet that it could answer.
    if (*m)
      co_return fail(
          Error::make(format("ssh: unexpected message %d during key exchange", {(**m)[0]})));
    // poll() may just have finished the exchange. Going on to fill() would then wait for a server
    // that is itself waiting for our next request.
    if (kex_.initialDone()) break;
    if (!kex_.ourKexInitSent()) {
      // A server that waits for our KEXINIT before it sends its own gets
      // ours after a moment.
      if (Error e = co_await flushIfIdle()) co_return e;
      // Only the read races the timer. The flush is already complete, so losing the race cannot
      // cut a write short, and readMore() reports a cancelled read without failing the transport.
      auto r = co_await (readMore() || sleepFor(kKexInitGrace));
      if (r.index() == 0) {
        if (Error e = std::get<0>(r)) co_return e;
      } else if (!kex_.ourKexInitSent()) {
        if (Error e = kex_.start()) co_return fail(e);
      }
      continue;
    }
    if (Error e = co_await fill()) co_return e;
  }
  stage_ = Stage::auth;
  co_return Error{};
}

void Transport::setStage(Stage s) {
  stage_ = s;
  if (s == Stage::connected) kex_.enableRekey();
}

Awaitable<Error> Transport::exchangeVersions() {
  for (int i = 0; i < kMaxPreambleLines;) {
    auto got = rd_.line(kMaxPreambleLine);
    if (!got.ok()) co_return fail(got.error());
    if (!*got) {
      if (Error e = co_await fill()) co_return e;
      continue;
    }
    // Counts complete lines, not reads, so input that arrives in small pieces does not use up the
    // limit. The identification counts too: it must be among the first 64 lines.
    ++i;
    const std::string& text = **got;
    if (!text.starts_with("SSH-")) continue;
    if (text.size() > kMaxVersionLine) {
      co_return fail(Error::make("ssh: server identification too long"));
    }
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        co_return fail(
            Error::make(format("ssh: malformed server identification %s", {peerText(text)})));
      }
    }
    if (!text.starts_with("SSH-2.0-") && !text.starts_with("SSH-1.99-")) {
      co_return fail(Error::make(format("ssh: unsupported protocol version %s", {peerText(text)})));
    }
    serverVersion_ = text;
    co_return Error{};
  }
  co_return fail(Error::make(
      format("ssh: no SSH identification from the server in %d lines", {kMaxPreambleLines})));
}

Result<std::optional<ByteView>> Transport::poll() {
  if (failed_) return failed_;
  for (;;) {
    ByteView payload;
    auto got = rd_.next(payload);
    if (!got.ok()) return fail(got.error());
    if (!*got) return std::optional<ByteView>();
    bool deliver = false;
    if (Error e = dispatch(payload, deliver)) return fail(e);
    // What follows the first key exchange belongs to user authentication,
    // also when it came in the same read.
    if (stage_ == Stage::kex && kex_.initialDone()) stage_ = Stage::auth;
    if (Error e = kex_.rekeyIfDue()) return fail(e);
    if (deliver) return std::optional<ByteView>(payload);
  }
}

Awaitable<Error> Transport::fill() {
  if (Error e = co_await flushIfIdle()) co_return e;
  co_return co_await readMore();
}

Awaitable<Error> Transport::flushIfIdle() {
  if (failed_) co_return failed_;
  // Once the write loop runs, it alone writes to the socket; before that, queued output would stay
  // put without this flush.
  if (!out_.running()) {
    if (Error e = co_await out_.flush()) co_return fail(e);
  }
  co_return Error{};
}

Awaitable<Error> Transport::readMore() {
  while (out_.pending() > kReadPause && !failed_) co_await out_.room().wait();
  if (failed_) co_return failed_;
  const auto space = rd_.space();
  asio::error_code ec;
  std::size_t n = 0;
  if (auto deadline = kex_.deadline()) {
    auto r = co_await (socket_.async_read_some(asio::buffer(space.data(), space.size()), asTuple) ||
                       sleepUntil(*deadline));
    if (r.index() == 1) {
      co_return fail(Error::make(
          format("ssh: the key exchange did not complete within %s", {kex_.timeout()})));
    }
    std::tie(ec, n) = std::get<0>(r);
  } else {
    std::tie(ec, n) =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), asTuple);
  }
  // Cancelled from outside: nothing was read, nothing is broken.
  if (ec == asio::error::operation_aborted && !failed_) co_return ErrCanceled();
  if (ec) co_return fail(readError(ec));
  rd_.received(n);
  co_return Error{};
}

Awaitable<Result<ByteView>> Transport::readMessage() {
  for (;;) {
    auto m = poll();
    if (!m.ok()) co_return m.error();
    if (*m) co_return **m;
    if (Error e = co_await fill()) co_return e;
  }
}

Error Transport::dispatch(ByteView payload, bool& deliver) {
  deliver = false;
  const std::uint8_t m = payload[0];
  if (m == kMsgDisconnect) return onDisconnect(payload);
  bool handled = false;
  // kex_ sees even IGNORE and DEBUG before they are dropped below, so its own rules on message
  // order apply to them as well.
  if (Error e = kex_.onMessage(payload, handled)) return e;
  if (handled) return {};
  switch (m) {
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
    case kMsgExtInfo:
      return {};
    default:
      break;
  }
  if (passesUp(stage_, m)) {
    deliver = true;
    return {};
  }
  std::uint8_t reply[5];
  reply[0] = kMsgUnimplemented;
  putUint32(reply + 1, rd_.lastSeq());
  return send(reply);
}

// Success means the message was queued or held, not that it reached the socket.
Error Transport::send(ByteView head, ByteView body) {
  if (failed_) return failed_;
  if (kex_.holding()) {
    if (Error e = kex_.hold(head, body)) return fail(e);
    return {};
  }
  if (Error e = out_.queue(head, body)) return fail(e);
  // Checked after queueing, so a re-key that falls due here starts behind this message.
  if (Error e = kex_.rekeyIfDue()) return fail(e);
  return {};
}

// Unlike send(), this has no path for holding a message during a key exchange, so the data source
// must have checked canSendData() before building the packet.
Error Transport::sealData(std::size_t payloadSize) {
  if (Error e = out_.seal(payloadSize)) return fail(e);
  if (Error e = kex_.rekeyIfDue()) return fail(e);
  return {};
}

Awaitable<Error> Transport::writeLoop() {
  Error e = co_await out_.run();
  co_return fail(e);
}

void Transport::close(const Error& why) {
  fail(why);
}

Error Transport::fail(const Error& e) {
  if (!failed_) {
    // writeLoop() passes on whatever out_.run() returned, even an empty error. errConnClosed()
    // then stands in, because closed() and the checks elsewhere take an empty failed_ to mean
    // still running. readMore() also relies on failed_ to tell this close from a read cancelled
    // from outside.
    failed_ = e ? e : errConnClosed();
    asio::error_code ec;
    socket_.close(ec);
    out_.close();
  }
  return failed_;
}

Error Transport::readError(const asio::error_code& ec) const {
  if (failed_) return failed_;
  if (ec == asio::error::eof) return errEOF();
  if (ec == asio::error::operation_aborted) return errConnClosed();
  return Error::make("read " + local_.network + " " + local_.address + "->" + remote_.address +
                     ": " + sysText(ec.value()));
}

}  // namespace drel::ssh
