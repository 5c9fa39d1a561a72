#include "sdk/ssh/key_exchange.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

// Re-key well before a 32-bit sequence number could come round.
constexpr std::uint64_t kRekeyPackets = std::uint64_t{1} << 31;
// Messages held while our KEXINIT is out: a few window adjustments and
// replies per channel fit many times over.
constexpr std::size_t kMaxHeldBytes = 1 << 20;

bool isKexMethodMsg(std::uint8_t m) {
  return m >= 30 && m <= 49;
}

bool lenientMsg(std::uint8_t m) {
  return m == kMsgIgnore || m == kMsgDebug || m == kMsgUnimplemented;
}

Error unexpected(std::uint8_t m, const char* when) {
  return Error::make(format("ssh: unexpected message %d %s", {m, when}));
}

// Without strict key exchange, the modes that prefix truncation cannot
// touch go first: AES-GCM, then CTR with a MAC over the plaintext; the
// encrypt-then-MAC MACs and ChaCha20-Poly1305 last. The order within each
// group stays.
void preferTruncationSafe(AlgorithmLists& l) {
  const auto rank = [](const std::string& c) {
    if (c.find("-gcm@") != std::string::npos) return 0;
    if (c == "chacha20-poly1305@openssh.com") return 2;
    return 1;
  };
  std::stable_sort(l.ciphers.begin(), l.ciphers.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::stable_partition(l.macs.begin(), l.macs.end(),
                        [](const std::string& m) { return m.find("-etm@") == std::string::npos; });
}

}  // namespace

struct KeyExchange::Pending {
  Bytes ourBytes;
  Bytes theirBytes;
  Negotiated n;
  std::unique_ptr<KexMethod> method;
  bool ignoreGuess = false;
  bool replied = false;
  std::unique_ptr<PacketCipher> inCipher;
};

KeyExchange::KeyExchange(Outbox& out, PacketReader& in, AlgorithmLists lists,
                         const ClientConfig& config)
    : out_(out),
      in_(in),
      lists_(std::move(lists)),
      rekeyBytes_(config.rekeyBytes == 0 ? kDefaultRekeyBytes : config.rekeyBytes),
      rekeyInterval_(config.rekeyInterval.count() <= 0 ? kDefaultRekeyInterval
                                                       : config.rekeyInterval),
      timeout_(config.kexTimeout.count() <= 0 ? kDefaultKexTimeout : config.kexTimeout) {}

KeyExchange::~KeyExchange() = default;

void KeyExchange::setPeer(std::string clientVersion, std::string serverVersion, std::string dialed,
                          NetAddr remote, HostKeyCallback check) {
  clientVersion_ = std::move(clientVersion);
  serverVersion_ = std::move(serverVersion);
  dialed_ = std::move(dialed);
  remote_ = std::move(remote);
  check_ = std::move(check);
}

void KeyExchange::begin() {
  if (!deadline_) deadline_ = after(timeout_);
}

Error KeyExchange::start() {
  if (phase_ != Phase::idle) return {};
  return sendKexInit();
}

Error KeyExchange::sendKexInit() {
  // The strict-kex marker belongs in the first KEXINIT only.
  ours_ = clientKexInit(lists_, offerStrict_ && !firstKexSent_);
  firstKexSent_ = true;
  oursBytes_ = encodeKexInit(ours_);
  if (Error e = out_.queue(oursBytes_)) return e;
  phase_ = Phase::kexSent;
  begin();
  return {};
}

Error KeyExchange::sendKex(ByteView payload) {
  return out_.queue(payload);
}

Error KeyExchange::hold(ByteView head, ByteView body) {
  heldBytes_ += head.size() + body.size();
  if (heldBytes_ > kMaxHeldBytes) {
    return Error::make("ssh: protocol error: too many messages wait for the key exchange");
  }
  Bytes& m = held_.emplace_back(head.begin(), head.end());
  m.insert(m.end(), body.begin(), body.end());
  return {};
}

Error KeyExchange::onMessage(ByteView payload, bool& handled) {
  handled = true;
  const std::uint8_t m = payload[0];
  if (!initialDone_ && in_.lastSeq() == 0xffffffff) {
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
    if (lenient && lenientMsg(m)) return {};
    return unexpected(m, "during key exchange");
  }
  if (!initialDone_) {
    // Before the server's first KEXINIT. Under strict key exchange the
    // KEXINIT's sequence number shows whether anything came before it.
    if (m == kMsgKexInit) return onKexInit(payload);
    if (lenientMsg(m)) return {};
    return unexpected(m, "before key exchange");
  }
  if (m == kMsgKexInit) return onKexInit(payload);
  if (m == kMsgNewKeys || isKexMethodMsg(m)) return unexpected(m, "outside key exchange");
  handled = false;
  return {};
}

Error KeyExchange::onKexInit(ByteView payload) {
  auto theirs = decodeKexInit(payload);
  if (!theirs.ok()) return theirs.error();
  if (!firstKexSent_) {
    // Our first KEXINIT, now that we know whether the server offers
    // strict key exchange.
    const auto& sk = theirs->kex;
    if (!offerStrict_ || std::find(sk.begin(), sk.end(), kStrictKexServer) == sk.end()) {
      preferTruncationSafe(lists_);
    }
  }
  if (phase_ == Phase::idle) {
    if (Error e = sendKexInit()) return e;
  }
  begin();
  auto p = std::make_unique<Pending>();
  p->ourBytes = oursBytes_;
  auto n = negotiate(ours_, *theirs);
  if (!n.ok()) return n.error();
  if (!initialDone_) {
    strict_ = n->strict;
    if (strict_ && in_.lastSeq() != 0) {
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

Error KeyExchange::onKexReply(ByteView payload) {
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
    if (!check_) return Error::make("ssh: no host key check configured");
    if (Error e = check_(dialed_, remote_, *hostKey)) return e;
    sessionId_ = *hash;
    hostKeyBlob_.assign(hostKeyBlob.begin(), hostKeyBlob.end());
  } else if (!std::equal(hostKeyBlob.begin(), hostKeyBlob.end(), hostKeyBlob_.begin(),
                         hostKeyBlob_.end())) {
    return Error::make("ssh: the server's host key changed during re-keying");
  }
  auto keys = deriveKeys(p.method->hash(), *secret, *hash, sessionId_, p.n);
  if (!keys.ok()) return keys.error();
  auto outCipher = newCipher(p.n.cipherCS, p.n.macCS, keys->clientToServer, true);
  if (!outCipher.ok()) return outCipher.error();
  auto inCipher = newCipher(p.n.cipherSC, p.n.macSC, keys->serverToClient, false);
  if (!inCipher.ok()) return inCipher.error();
  p.inCipher = std::move(*inCipher);
  p.replied = true;

  const std::uint8_t newKeys[] = {kMsgNewKeys};
  if (Error e = out_.queue(newKeys)) return e;
  PacketWriter& wr = out_.writer();
  wr.setCipher(std::move(*outCipher));
  if (strict_) wr.resetSeq();
  wr.resetTraffic();
  phase_ = Phase::newKeysSent;
  // What waited goes out under the new keys, in the order it was sent.
  std::vector<Bytes> held;
  held.swap(held_);
  heldBytes_ = 0;
  for (const auto& m : held) {
    if (Error e = out_.queue(m)) return e;
  }
  // Channel data may go again.
  out_.poke();
  return {};
}

Error KeyExchange::onNewKeys() {
  if (!pending_->replied) return unexpected(kMsgNewKeys, "before the key exchange reply");
  in_.setCipher(std::move(pending_->inCipher));
  if (strict_) in_.resetSeq();
  in_.resetTraffic();
  const Negotiated& n = pending_->n;
  algorithms_ = {n.kex, n.hostKey, n.cipherCS, n.cipherSC, n.macCS, n.macSC, strict_};
  pending_.reset();
  initialDone_ = true;
  check_ = nullptr;  // re-keying compares with the first host key instead
  lastKexAt_ = Clock::now();
  deadline_.reset();
  ++count_;
  phase_ = Phase::idle;
  return {};
}

Error KeyExchange::rekeyIfDue() {
  if (!rekeyEnabled_ || phase_ != Phase::idle || pending_) return {};
  const Traffic& w = out_.writer().traffic();
  const Traffic& r = in_.traffic();
  const bool due = w.bytes >= rekeyBytes_ || w.packets >= kRekeyPackets || r.bytes >= rekeyBytes_ ||
                   r.packets >= kRekeyPackets || Clock::now() - lastKexAt_ >= rekeyInterval_;
  if (!due) return {};
  return sendKexInit();
}

}  // namespace drel::ssh
