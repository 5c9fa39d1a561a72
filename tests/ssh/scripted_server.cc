/*
 * Plays the server's end of one SSH connection, driving the library's own packet, negotiation and
 * key derivation code from the opposite side. start() prepares the listener and host key, then a
 * thread accepts one client, takes it through the handshake and hands the same ServerConn to the
 * script. The handshake installs the ciphers in that object, so the script's messages are
 * encrypted without its doing. The thread writes seen_ without a lock, which is why readers go
 * through join(); mu_ guards conn_ alone.
 */
#include "tests/ssh/scripted_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sdk/ssh/wire.h"

namespace drel::ssh::testing {

namespace {

using namespace std::chrono_literals;

// Kept without CR LF, because the exchange hash takes the version that way; the line end is added
// only for sending.
constexpr std::string_view kServerVersion = "SSH-2.0-Scripted_1.0";
// How long each step of the handshake waits for the client.
constexpr auto kStepWait = 10s;
constexpr std::uint8_t kMsgUserauthRequest = 50;
constexpr std::uint8_t kMsgUserauthSuccess = 52;

Error failure(const std::string& what) {
  return Error::make("scripted server: " + what);
}

Bytes sha256(ByteView data) {
  Bytes h(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), h.data(), &len, EVP_sha256(), nullptr);
  return h;
}

}  // namespace

// All copies are sealed into one buffer before the single write, so a count of 1000 gives 1000
// separate packets in one burst. If sealing fails, nothing is written.
Error ServerConn::send(ByteView payload, int count) {
  out_.clear();
  for (int i = 0; i < count; ++i) {
    if (Error e = wr_.append(out_, payload)) return e;
  }
  return conn_->write(out_.view());
}

// The deadline is fixed on entry, so a client that trickles bytes cannot stretch it. Packets
// already buffered are returned before the socket is read again, since one read may bring several.
Result<Bytes> ServerConn::next(Duration wait) {
  const auto until = after(wait);
  for (;;) {
    ByteView payload;
    auto got = rd_.next(payload);
    if (!got.ok()) return got.error();
    if (*got) return Bytes(payload.begin(), payload.end());
    conn_->setReadDeadline(until);
    auto n = conn_->read(rd_.space());
    if (!n.ok()) return n.error();
    rd_.received(*n);
  }
}

// Any error but a timeout counts as closed. Each pass gives next() only the time still left, so
// later messages do not restart the wait.
bool ServerConn::waitClosed(Duration wait) {
  const auto until = after(wait);
  for (;;) {
    auto m = next(until - Clock::now());
    // A client that closes with our bytes unread resets the connection.
    if (!m.ok()) return !m.error().is(errTimeout());
  }
}

std::unique_ptr<ScriptedServer> ScriptedServer::start(ScriptedServerOptions opts, Script script) {
  std::unique_ptr<ScriptedServer> s(new ScriptedServer);
  auto l = test::listenTcp("127.0.0.1:0");
  if (!l.ok()) {
    ADD_FAILURE() << l.error().text();
    return nullptr;
  }
  s->listener_ = std::move(*l);
  s->hostKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  if (!s->hostKey_ || EVP_PKEY_get_raw_public_key(s->hostKey_.get(), pub, &len) != 1) {
    ADD_FAILURE() << "no ed25519 key";
    return nullptr;
  }
  // The SSH form of the key is two strings, each behind a 4-byte length: 4 + 11 + 4 + 32 = 51
  // bytes.
  WireWriter w(s->hostKeyBlob_);
  w.string("ssh-ed25519");
  w.string(ByteView(pub, len));
  // Started last, since run() reads the listener and the key without a lock. The raw pointer holds
  // because the destructor joins the thread.
  s->thread_ = std::thread([sp = s.get(), opts = std::move(opts), script = std::move(script)] {
    sp->run(opts, script);
  });
  return s;
}

ScriptedServer::~ScriptedServer() {
  listener_->close();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (conn_) conn_->close();
  }
  if (thread_.joinable()) thread_.join();
}

ClientConfig ScriptedServer::clientConfig() const {
  ClientConfig cfg;
  cfg.user = "drel";
  cfg.password = [] { return std::string("any password"); };
  cfg.hostKeyCallback = [blob = hostKeyBlob_](std::string_view, const NetAddr&,
                                              const PublicKey& key) -> Error {
    if (key.blob() == blob) return {};
    return Error::make("test: not the scripted server's host key");
  };
  return cfg;
}

const ScriptedServer::Seen& ScriptedServer::join() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void ScriptedServer::run(const ScriptedServerOptions& opts, const Script& script) {
  auto c = listener_->accept();
  if (!c.ok()) {
    seen_.error = "accept: " + c.error().text();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn_ = *c;
  }
  ServerConn sc(*c);
  if (Error e = handshake(sc, opts)) {
    seen_.error = e.text();
  } else {
    seen_.authenticated = true;
    if (script) {
      script(sc);
    } else if (!sc.waitClosed(60s)) {
      seen_.error = "the client did not close the connection";
    }
  }
  (*c)->close();
}

Error ScriptedServer::handshake(ServerConn& c, const ScriptedServerOptions& opts) {
  KexInitMsg ours;
  RAND_bytes(ours.cookie.data(), static_cast<int>(ours.cookie.size()));
  ours.kex = {"curve25519-sha256"};
  if (opts.strictKex) ours.kex.emplace_back(kStrictKexServer);
  ours.hostKey = {"ssh-ed25519"};
  ours.cipherCS = ours.cipherSC = opts.ciphers;
  ours.macCS = ours.macSC = opts.macs;
  ours.compCS = ours.compSC = {"none"};
  // Encoded once: the bytes sent and the bytes hashed below must be identical, random cookie
  // included.
  const Bytes ourInit = encodeKexInit(ours);

  const std::string line = std::string(kServerVersion) + "\r\n";
  if (Error e = c.conn_->write(asBytes(line))) return e;
  if (!opts.kexInitAfterClient) {
    if (Error e = c.send(ourInit)) return e;
  }

  std::string clientVersion;
  for (;;) {
    // The same reader takes the version line and the packets, so bytes that arrived behind the
    // line stay available to next().
    auto l = c.rd_.line(253);
    if (!l.ok()) return l.error();
    if (*l) {
      clientVersion = **l;
      break;
    }
    c.conn_->setReadDeadline(after(kStepWait));
    auto n = c.conn_->read(c.rd_.space());
    if (!n.ok()) return n.error();
    c.rd_.received(*n);
  }
  const auto versionAt = Clock::now();
  auto theirInit = c.next(kStepWait);
  if (!theirInit.ok()) return theirInit.error();
  seen_.kexInitDelay = Clock::now() - versionAt;
  auto theirs = decodeKexInit(*theirInit);
  if (!theirs.ok()) return theirs.error();
  seen_.clientKexInit = *theirs;
  if (opts.kexInitAfterClient) {
    if (Error e = c.send(ourInit)) return e;
  }
  auto n = negotiate(*theirs, ours);
  if (!n.ok()) return n.error();

  // The key agreement, signed with our host key.
  auto init = c.next(kStepWait);
  if (!init.ok()) return init.error();
  WireReader r(*init);
  std::uint8_t type = 0;
  ByteView clientPublic;
  if (!r.byte(type) || type != kMsgKexEcdhInit || !r.string(clientPublic) || !r.done()) {
    return failure("expected KEX_ECDH_INIT");
  }
  auto method = KexMethod::create(n->kex);
  if (!method.ok()) return method.error();
  // The client's message serves a server too: after the type byte both directions begin with the
  // public value, so readServerPublic() can take ours back out of it.
  const Bytes ourMsg = (*method)->initMessage();
  WireReader mr(ourMsg);
  ByteView serverPublic;
  if (!mr.byte(type) || !(*method)->readServerPublic(mr, serverPublic)) {
    return failure("no public value");
  }
  auto secret = (*method)->sharedSecret(clientPublic);
  if (!secret.ok()) return secret.error();
  Bytes hashed;
  WireWriter hw(hashed);
  // The order is fixed by the protocol, the client's value before ours in each pair. The client
  // hashes the same fields, and one differing byte makes the signature check fail.
  hw.string(clientVersion);
  hw.string(kServerVersion);
  hw.string(*theirInit);
  hw.string(ourInit);
  hw.string(hostKeyBlob_);
  hw.string(clientPublic);
  hw.string(serverPublic);
  hw.mpint(*secret);
  const Bytes hash = sha256(hashed);
  Bytes sig(64);
  std::size_t sigLen = sig.size();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, hostKey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen, hash.data(), hash.size()) != 1) {
    return failure("signing failed");
  }
  Bytes sigBlob;
  WireWriter sw(sigBlob);
  sw.string("ssh-ed25519");
  sw.string(ByteView(sig.data(), sigLen));
  Bytes reply;
  WireWriter rw(reply);
  rw.byte(kMsgKexEcdhReply);
  rw.string(hostKeyBlob_);
  rw.string(serverPublic);
  rw.string(sigBlob);
  if (Error e = c.send(reply)) return e;
  const std::uint8_t newKeys[] = {kMsgNewKeys};
  if (Error e = c.send(newKeys)) return e;

  // In the first exchange the hash is also the session identifier, hence it is passed twice.
  auto keys = deriveKeys((*method)->hash(), *secret, hash, hash, *n);
  if (!keys.ok()) return keys.error();
  auto seal = newCipher(n->cipherSC, n->macSC, keys->serverToClient, true);
  auto open = newCipher(n->cipherCS, n->macCS, keys->clientToServer, false);
  if (!seal.ok()) return seal.error();
  if (!open.ok()) return open.error();
  // Each direction changes keys right after its own NEWKEYS: ours has just gone out in the clear,
  // and the client's, read next, still comes without a cipher.
  c.wr_.setCipher(std::move(*seal));
  // Only strict key exchange restarts the sequence numbers; otherwise they run on across the
  // change of keys.
  if (n->strict) c.wr_.resetSeq();
  auto theirNewKeys = c.next(kStepWait);
  if (!theirNewKeys.ok()) return theirNewKeys.error();
  if (*theirNewKeys != Bytes{kMsgNewKeys}) return failure("expected NEWKEYS");
  c.rd_.setCipher(std::move(*open));
  if (n->strict) c.rd_.resetSeq();

  // Any password will do.
  for (int i = 0; i < 8; ++i) {
    auto m = c.next(kStepWait);
    if (!m.ok()) return m.error();
    if ((*m)[0] == kMsgServiceRequest) {
      Bytes accept;
      WireWriter aw(accept);
      aw.byte(kMsgServiceAccept);
      aw.string("ssh-userauth");
      if (Error e = c.send(accept)) return e;
    } else if ((*m)[0] == kMsgUserauthRequest) {
      // The request's method and password are not looked at, so a client that tries "none" first
      // is let in as well.
      const std::uint8_t success[] = {kMsgUserauthSuccess};
      return c.send(success);
    }
  }
  return failure("no authentication request");
}

}  // namespace drel::ssh::testing
