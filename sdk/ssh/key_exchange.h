#pragma once
// The key exchange as a state machine (RFC 4253 sections 7 to 9, with
// OpenSSH's strict key exchange): it decides when keys change and what may
// be sent and received meanwhile. The transport hands it every message of
// the key exchange and asks it, before sealing any other message, whether
// that message must wait.
//
// Sending. From our KEXINIT until our NEWKEYS only key-exchange messages
// leave; every other message is held (up to a bound) and sealed under the
// new keys right after our NEWKEYS. Channel data is not even read from its
// socket meanwhile (holding() tells the transport).
//
// Receiving. Between the server's KEXINIT and its NEWKEYS only key-exchange
// messages (and IGNORE, DEBUG, UNIMPLEMENTED) may arrive. With strict key
// exchange the server's first KEXINIT must be its first packet, nothing
// else at all may come before its first NEWKEYS, and both sequence numbers
// restart at zero after every NEWKEYS.
//
// Our first KEXINIT waits for the server's: when the server does not offer
// strict key exchange, we then prefer the modes that prefix truncation
// cannot touch (AES-GCM, and MACs computed over the plaintext).
//
// One owner (the transport), on its executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/outbox.h"
#include "sdk/ssh/packet.h"

namespace drel::ssh {

class KeyExchange {
 public:
  KeyExchange(Outbox& out, PacketReader& in, AlgorithmLists lists, const ClientConfig& config);
  ~KeyExchange();

  // What the host-key check of the first exchange needs. The check is
  // kept (a copy, so that the caller's may go) until the first exchange
  // is done, and then let go of.
  void setPeer(std::string clientVersion, std::string serverVersion, std::string dialed,
               NetAddr remote, HostKeyCallback check);
  // Whether our first KEXINIT announces strict key exchange (on unless a
  // test turns it off).
  void offerStrictKex(bool on) { offerStrict_ = on; }

  // Sends our KEXINIT now: the first one when the server is slow with its
  // own, or a re-key from our side.
  Error start();
  // True from our KEXINIT until our NEWKEYS: messages other than the key
  // exchange's must be held.
  bool holding() const { return phase_ == Phase::kexSent; }
  // Holds a message until our NEWKEYS is out. Fails when more than a
  // bound waits: a peer that withholds its part of an exchange cannot make
  // us queue without end.
  Error hold(ByteView head, ByteView body);

  // Takes a message from the server. `handled` is false when the message
  // is not the key exchange's business and the transport deals with it.
  Error onMessage(ByteView payload, bool& handled);

  // Starts a re-key when our traffic or the time since the last exchange
  // says so; only once re-keying is enabled (after the handshake).
  Error rekeyIfDue();
  void enableRekey() { rekeyEnabled_ = true; }

  bool initialDone() const { return initialDone_; }
  // Takes the first exchange as done, with no keys (unprotected packets):
  // a transport for tests of the layers above.
  void assumeInitialDone() { initialDone_ = firstKexSent_ = true; }
  bool ourKexInitSent() const { return phase_ != Phase::idle || initialDone_; }
  // When the exchange in progress must have ended; none when idle.
  std::optional<TimePoint> deadline() const { return deadline_; }
  Duration timeout() const { return timeout_; }
  std::uint64_t count() const { return count_; }
  bool strict() const { return strict_; }
  const Algorithms& algorithms() const { return algorithms_; }

 private:
  struct Pending;  // the exchange in progress, reader's side
  enum class Phase { idle, kexSent, newKeysSent };

  Error onKexInit(ByteView payload);
  Error onKexReply(ByteView payload);
  Error onNewKeys();
  Error sendKexInit();
  Error sendKex(ByteView payload);
  void begin();

  Outbox& out_;
  PacketReader& in_;
  AlgorithmLists lists_;
  const std::uint64_t rekeyBytes_;
  const Duration rekeyInterval_;
  const Duration timeout_;

  std::string clientVersion_;
  std::string serverVersion_;
  std::string dialed_;
  NetAddr remote_;
  HostKeyCallback check_;  // until the first exchange is done

  Phase phase_ = Phase::idle;
  bool firstKexSent_ = false;
  bool offerStrict_ = true;
  bool initialDone_ = false;
  bool strict_ = false;
  bool rekeyEnabled_ = false;
  KexInitMsg ours_;
  Bytes oursBytes_;
  std::unique_ptr<Pending> pending_;
  Bytes sessionId_;
  Bytes hostKeyBlob_;
  std::vector<Bytes> held_;
  std::size_t heldBytes_ = 0;
  TimePoint lastKexAt_{};
  std::optional<TimePoint> deadline_;
  std::uint64_t count_ = 0;
  Algorithms algorithms_;
};

}  // namespace drel::ssh
