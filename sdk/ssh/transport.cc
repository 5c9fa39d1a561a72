#include "sdk/ssh/transport_impl.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

constexpr std::string_view kClientVersion = "SSH-2.0-drel";
// Lines a server may send before its identification, and their lengths.
constexpr int kMaxPreambleLines = 64;
constexpr std::size_t kMaxPreambleLine = 1024;
// RFC 4253 section 4.2: 255 characters with CR LF.
constexpr std::size_t kMaxVersionLine = 253;
// Re-key well before a 32-bit sequence number could come round.
constexpr std::uint64_t kRekeyPackets = std::uint64_t{1} << 31;
constexpr std::uint64_t kDefaultRekeyBytes = std::uint64_t{1} << 30;
// Peer text we show in errors is cut to this length.
constexpr std::size_t kMaxShownText = 256;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool isKexMethodMsg(std::uint8_t m) {
  return m >= 30 && m <= 49;
}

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
  if (code >= 1 && code <= std::size(kReasons)) return kReasons[code - 1];
  return "unknown reason";
}

std::string shown(std::string_view peerText) {
  return quote(peerText.substr(0, std::min(peerText.size(), kMaxShownText)));
}

Error unexpected(std::uint8_t m, const char* when) {
  return Error::make(format("ssh: unexpected message %d %s", {m, when}));
}

}  // namespace

struct TransportImpl::Pending {
  Bytes ourBytes;
  Bytes theirBytes;
  Negotiated n;
  std::unique_ptr<KexMethod> method;
  bool ignoreGuess = false;
  bool replied = false;
  std::unique_ptr<PacketCipher> inCipher;
};

TransportImpl::TransportImpl(ConnPtr conn, const ClientConfig& config, AlgorithmLists lists)
    : conn_(std::move(conn)),
      local_(conn_->localAddr()),
      remote_(conn_->remoteAddr()),
      lists_(std::move(lists)),
      rekeyBytes_(config.rekeyBytes == 0 ? kDefaultRekeyBytes : config.rekeyBytes),
      rekeyInterval_(config.rekeyInterval.count() <= 0 ? std::chrono::hours(1)
                                                       : config.rekeyInterval),
      clientVersion_(kClientVersion),
      rd_(*conn_),
      wr_(*conn_) {}

TransportImpl::~TransportImpl() {
  conn_->close();
}

Error TransportImpl::handshake(std::string_view dialed, const HostKeyCallback& callback) {
  dialed_ = std::string(dialed);
  callback_ = &callback;
  reader_.store(std::this_thread::get_id());
  {
    // Our identification and KEXINIT go out together, before the server's
    // identification is read.
    std::lock_guard<std::mutex> lk(wmu_);
    if (Error e = wr_.writeRaw(asBytes(clientVersion_ + "\r\n"))) return e;
    if (Error e = startKexLocked()) return e;
  }
  if (Error e = exchangeVersions()) return e;
  ByteView payload;
  while (!initialDone_) {
    if (Error e = rd_.read(payload)) return e;
    bool deliver = false;
    if (Error e = dispatch(payload, deliver)) return e;
    if (deliver) return unexpected(payload[0], "during key exchange");
  }
  callback_ = nullptr;
  reader_.store(std::thread::id{});
  stage_ = Stage::auth;
  return {};
}

void TransportImpl::setStage(Stage s) {
  stage_ = s;
  if (s == Stage::connected) {
    // The connection layer's reading task takes over.
    reader_.store(std::thread::id{});
    connected_.store(true);
  }
}

Error TransportImpl::exchangeVersions() {
  for (int i = 0; i < kMaxPreambleLines; ++i) {
    auto line = rd_.readLine(kMaxPreambleLine);
    if (!line.ok()) return line.error();
    if (!line->starts_with("SSH-")) continue;
    if (line->size() > kMaxVersionLine) return Error::make("ssh: server identification too long");
    for (char c : *line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Error::make(format("ssh: malformed server identification %s", {shown(*line)}));
      }
    }
    if (!line->starts_with("SSH-2.0-") && !line->starts_with("SSH-1.99-")) {
      return Error::make(format("ssh: unsupported protocol version %s", {shown(*line)}));
    }
    serverVersion_ = std::move(*line);
    return {};
  }
  return Error::make(
      format("ssh: no SSH identification from the server in %d lines", {kMaxPreambleLines}));
}

Error TransportImpl::dispatch(ByteView payload, bool& deliver) {
  deliver = false;
  const std::uint8_t m = payload[0];
  if (m == kMsgDisconnect) return onDisconnect(payload);
  if (!initialDone_ && rd_.lastSeq() == 0xffffffff) {
    return Error::make("ssh: sequence number wrapped during the first key exchange");
  }
  if (pending_) {
    // Between the server's KEXINIT and its NEWKEYS only the key exchange
    // may speak; strict key exchange allows nothing else at all the first
    // time round.
    if (m == kMsgNewKeys) return onNewKeys();
    if (isKexMethodMsg(m)) {
      if (pending_->ignoreGuess) {
        pending_->ignoreGuess = false;
        return {};
      }
      if (m == kMsgKexEcdhReply) return onKexReply(payload);
      return unexpected(m, "during key exchange");
    }
    const bool lenient = !(strict_ && !initialDone_);
    if (lenient && (m == kMsgIgnore || m == kMsgDebug || m == kMsgUnimplemented)) return {};
    return unexpected(m, "during key exchange");
  }
  if (!initialDone_) {
    // Before the server's first KEXINIT. Under strict key exchange the
    // KEXINIT's sequence number shows whether anything came before it.
    if (m == kMsgKexInit) return onKexInit(payload);
    if (m == kMsgIgnore || m == kMsgDebug || m == kMsgUnimplemented) return {};
    return unexpected(m, "before key exchange");
  }
  switch (m) {
    case kMsgKexInit:
      return onKexInit(payload);
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
    case kMsgExtInfo:
      return {};
    default:
      break;
  }
  if (m == kMsgNewKeys || isKexMethodMsg(m)) return unexpected(m, "outside key exchange");
  if (passesUp(stage_, m)) {
    deliver = true;
    return {};
  }
  Bytes reply;
  WireWriter w(reply);
  w.byte(kMsgUnimplemented);
  w.uint32(rd_.lastSeq());
  return writePacket(reply);
}

Error TransportImpl::onDisconnect(ByteView payload) {
  WireReader r(payload);
  std::uint8_t type = 0;
  std::uint32_t code = 0;
  std::string_view text;
  if (!r.byte(type) || !r.uint32(code) || !r.string(text)) {
    return Error::make("ssh: the server disconnected");
  }
  return Error::make(
      format("ssh: the server disconnected (%s, %d): %s", {reasonText(code), code, shown(text)}));
}

Error TransportImpl::onKexInit(ByteView payload) {
  auto theirs = decodeKexInit(payload);
  if (!theirs.ok()) return theirs.error();
  auto p = std::make_unique<Pending>();
  KexInitMsg ours;
  {
    PriorityLock lk(*this);
    if (phase_ == WritePhase::idle) {
      if (Error e = startKexLocked()) return e;
    }
    ours = ourKexInit_;
    p->ourBytes = ourKexInitBytes_;
  }
  auto n = negotiate(ours, *theirs);
  if (!n.ok()) return n.error();
  if (!initialDone_) {
    strict_ = n->strict;
    if (strict_ && rd_.lastSeq() != 0) {
      return Error::make("ssh: strict key exchange: messages came before the server's KEXINIT");
    }
  }
  auto method = KexMethod::create(n->kex);
  if (!method.ok()) return method.error();
  p->theirBytes.assign(payload.begin(), payload.end());
  p->n = std::move(*n);
  p->ignoreGuess = p->n.ignoreGuess;
  p->method = std::move(*method);
  const Bytes init = p->method->initMessage();
  pending_ = std::move(p);
  return sendKex(init);
}

Error TransportImpl::onKexReply(ByteView payload) {
  Pending& p = *pending_;
  if (p.replied) return unexpected(kMsgKexEcdhReply, "after the key exchange reply");
  WireReader r(payload);
  std::uint8_t type = 0;
  ByteView hostKeyBlob;
  ByteView serverPublic;
  ByteView signature;
  if (!r.byte(type) || !r.string(hostKeyBlob) || !p.method->readServerPublic(r, serverPublic) ||
      !r.string(signature) || !r.done()) {
    return Error::make("ssh: malformed key exchange reply");
  }
  auto hostKey = PublicKey::parseBlob(hostKeyBlob);
  if (!hostKey.ok()) return errorf("ssh: server host key: %w", {hostKey.error()});
  auto secret = p.method->sharedSecret(serverPublic);
  if (!secret.ok()) return secret.error();
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{*secret};

  auto hash = exchangeHash(*p.method, {clientVersion_, serverVersion_, p.ourBytes, p.theirBytes,
                                       hostKeyBlob, serverPublic, *secret});
  if (!hash.ok()) return hash.error();
  // The signature proves that the server holds the key; only then is the
  // key shown to the caller's check.
  if (Error e = hostKey->verify(p.n.hostKey, *hash, signature)) {
    return errorf("ssh: the server's host key did not sign the key exchange: %w", {e});
  }
  if (!initialDone_) {
    if (Error e = (*callback_)(dialed_, remote_, *hostKey)) return e;
    sessionId_ = *hash;
    hostKeyBlob_.assign(hostKeyBlob.begin(), hostKeyBlob.end());
  } else if (!std::equal(hostKeyBlob.begin(), hostKeyBlob.end(), hostKeyBlob_.begin(),
                         hostKeyBlob_.end())) {
    return Error::make("ssh: the server's host key changed during re-keying");
  }
  auto keys = deriveKeys(p.method->hash(), *secret, *hash, sessionId_, p.n);
  if (!keys.ok()) return keys.error();
  auto out = newCipher(p.n.cipherCS, p.n.macCS, keys->clientToServer, true);
  if (!out.ok()) return out.error();
  auto in = newCipher(p.n.cipherSC, p.n.macSC, keys->serverToClient, false);
  if (!in.ok()) return in.error();
  p.inCipher = std::move(*in);
  p.replied = true;

  PriorityLock lk(*this);
  if (Error e = failure()) return e;
  const std::uint8_t newKeys[] = {kMsgNewKeys};
  if (Error e = wr_.write(newKeys)) {
    failLocked(e);
    return e;
  }
  wr_.setCipher(std::move(*out));
  if (strict_) wr_.resetSeq();
  wr_.resetTraffic();
  phase_ = WritePhase::newKeysSent;
  for (const auto& d : deferred_) {
    if (Error e = wr_.write(d)) {
      failLocked(e);
      return e;
    }
  }
  deferred_ = {};
  wcv_.notify_all();
  return {};
}

Error TransportImpl::onNewKeys() {
  if (!pending_->replied) return unexpected(kMsgNewKeys, "before the key exchange reply");
  rd_.setCipher(std::move(pending_->inCipher));
  if (strict_) rd_.resetSeq();
  rd_.resetTraffic();
  const Negotiated& n = pending_->n;
  {
    std::lock_guard<std::mutex> lk(infoMu_);
    algorithms_ = {n.kex, n.hostKey, n.cipherCS, n.cipherSC, n.macCS, n.macSC, strict_};
  }
  pending_.reset();
  initialDone_ = true;
  lastKexAt_.store(nowNs());
  kexCount_.fetch_add(1);
  std::lock_guard<std::mutex> lk(wmu_);
  phase_ = WritePhase::idle;
  wcv_.notify_all();
  return {};
}

Error TransportImpl::sendKex(ByteView payload) {
  PriorityLock lk(*this);
  if (Error e = failure()) return e;
  if (Error e = wr_.write(payload)) {
    failLocked(e);
    return e;
  }
  return {};
}

Error TransportImpl::startKexLocked() {
  // The strict-kex marker belongs in the first KEXINIT only.
  ourKexInit_ = clientKexInit(lists_, offerStrict_ && !firstKexSent_);
  firstKexSent_ = true;
  ourKexInitBytes_ = encodeKexInit(ourKexInit_);
  if (Error e = wr_.write(ourKexInitBytes_)) {
    failLocked(e);
    return e;
  }
  phase_ = WritePhase::kexSent;
  return {};
}

bool TransportImpl::timeIsUp() const {
  return nowNs() - lastKexAt_.load() >= rekeyInterval_.count();
}

bool TransportImpl::dueLocked() const {
  if (phase_ != WritePhase::idle || !connected_.load()) return false;
  const Traffic& t = wr_.traffic();
  return t.bytes >= rekeyBytes_ || t.packets >= kRekeyPackets || timeIsUp();
}

Error TransportImpl::readerRekeyCheck() {
  if (pending_ || !connected_.load()) return {};
  const Traffic& t = rd_.traffic();
  if (t.bytes < rekeyBytes_ && t.packets < kRekeyPackets && !timeIsUp()) return {};
  PriorityLock lk(*this);
  if (phase_ != WritePhase::idle) return {};
  if (Error e = failure()) return e;
  return startKexLocked();
}

TransportImpl::PriorityLock::PriorityLock(TransportImpl& t) : t_(t) {
  t_.priority_.fetch_add(1);
  lk_ = std::unique_lock<std::mutex>(t_.wmu_);
}

TransportImpl::PriorityLock::~PriorityLock() {
  const bool wake = t_.priority_.fetch_sub(1) == 1 && t_.yielding_ > 0;
  lk_.unlock();
  if (wake) t_.yieldCv_.notify_one();
}

Error TransportImpl::writePacket(std::span<const std::uint8_t> payload) {
  PriorityLock lk(*this);
  return writeLocked(payload, {}, &lk.lock());
}

Error TransportImpl::writePacketParts(std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> body) {
  if (body.empty()) return writePacket(head);
  std::unique_lock<std::mutex> lk(wmu_);
  // Channel data waits while another message wants to go out, except on
  // the reading task, which must never wait for a writer.
  if (priority_.load() > 0 && reader_.load() != std::this_thread::get_id()) {
    ++yielding_;
    yieldCv_.wait(lk, [&] { return priority_.load() == 0 || failure(); });
    --yielding_;
  }
  Error e = writeLocked(head, body, &lk);
  const bool next = yielding_ > 0 && priority_.load() == 0;
  lk.unlock();
  if (next) yieldCv_.notify_one();
  return e;
}

Error TransportImpl::writeLocked(std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body,
                                 std::unique_lock<std::mutex>* lk) {
  const std::size_t size = head.size() + body.size();
  if (size == 0 || size > kMaxPayload) {
    return Error::make(format("ssh: cannot send a message of %d bytes", {size}));
  }
  for (;;) {
    if (Error e = failure()) return e;
    if (phase_ != WritePhase::kexSent) break;
    if (reader_.load() == std::this_thread::get_id()) {
      Bytes& queued = deferred_.emplace_back(head.begin(), head.end());
      queued.insert(queued.end(), body.begin(), body.end());
      return {};
    }
    wcv_.wait(*lk);
  }
  if (Error e = wr_.write(head, body)) {
    failLocked(e);
    return e;
  }
  if (dueLocked()) return startKexLocked();
  return {};
}

Error TransportImpl::readPacket(std::vector<std::uint8_t>& payload) {
  ByteView view;
  if (Error e = readPacketView(view)) return e;
  payload.assign(view.begin(), view.end());
  return {};
}

Error TransportImpl::readPacketView(std::span<const std::uint8_t>& payload) {
  reader_.store(std::this_thread::get_id());
  if (readErr_) return readErr_;
  for (;;) {
    if (Error e = rd_.read(payload)) return readFailed(e);
    bool deliver = false;
    if (Error e = dispatch(payload, deliver)) return readFailed(e);
    if (Error e = readerRekeyCheck()) return readFailed(e);
    if (deliver) return {};
  }
}

Error TransportImpl::readFailed(const Error& e) {
  fail(e);
  // A local close or a failed write came first: report that.
  readErr_ = failure();
  return readErr_;
}

Error TransportImpl::failure() const {
  std::lock_guard<std::mutex> lk(failMu_);
  return failed_;
}

void TransportImpl::fail(const Error& e) {
  {
    std::lock_guard<std::mutex> lk(failMu_);
    if (!failed_) failed_ = e;
  }
  conn_->close();
  { std::lock_guard<std::mutex> lk(wmu_); }
  wcv_.notify_all();
  yieldCv_.notify_all();
}

void TransportImpl::failLocked(const Error& e) {
  {
    std::lock_guard<std::mutex> lk(failMu_);
    if (!failed_) failed_ = e;
  }
  conn_->close();
  wcv_.notify_all();
  yieldCv_.notify_all();
}

Error TransportImpl::close() {
  fail(errConnClosed());
  return {};
}

Algorithms TransportImpl::algorithms() const {
  std::lock_guard<std::mutex> lk(infoMu_);
  return algorithms_;
}

}  // namespace drel::ssh
