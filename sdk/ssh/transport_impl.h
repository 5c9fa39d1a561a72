#pragma once
// Our Transport: identification exchange, the packet reader and writer,
// key exchange (the first one and every re-key), strict key exchange, and
// the rules about which messages may arrive when.
//
// Threads: one task reads (readPacket), any task writes. Key exchange runs
// inline on the reading task; a re-key starts when either side asks, or
// when we have carried rekeyBytes in one direction or rekeyInterval has
// passed. From the moment our KEXINIT is out until our NEWKEYS is out only
// key-exchange messages are sent: writers wait, except the reading task
// itself, whose messages are queued and sent right after our NEWKEYS (it
// must keep reading for the exchange to finish).
//
// Channel data (a message with a body) gives way to every other message:
// with many channels sending at once, the write lock passes from one data
// writer to the next, and a keepalive, a window adjustment or a key
// exchange message could otherwise wait for seconds behind them.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/ssh/handshake.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/packet.h"

namespace drel::ssh {

// Which messages readPacket hands up: those of user authentication before
// it succeeds, those of the connection layer after.
enum class Stage { kex, auth, connected };

class TransportImpl final : public Transport {
 public:
  TransportImpl(ConnPtr conn, const ClientConfig& config, AlgorithmLists lists);
  ~TransportImpl() override;

  // The identification exchange and the first key exchange, with the host
  // key checked by `callback`. On the calling task, before anything else.
  Error handshake(std::string_view dialed, const HostKeyCallback& callback);
  void setStage(Stage s);
  // Whether our first KEXINIT announces strict key exchange (on by
  // default; off only to test the path without it). Before handshake().
  void offerStrictKex(bool on) { offerStrict_ = on; }

  Error writePacket(std::span<const std::uint8_t> payload) override;
  Error writePacketParts(std::span<const std::uint8_t> head,
                         std::span<const std::uint8_t> body) override;
  Error readPacket(std::vector<std::uint8_t>& payload) override;
  Error readPacketView(std::span<const std::uint8_t>& payload) override;
  bool setBeforeRead(std::function<void()> hook) override {
    rd_.setBeforeRead(std::move(hook));
    return true;
  }
  Error close() override;
  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  std::string serverVersion() const override { return serverVersion_; }
  Algorithms algorithms() const override;

  // Key exchanges completed so far, the first one included.
  std::uint64_t kexCount() const { return kexCount_.load(); }

 private:
  struct Pending;  // the key exchange in progress, reader's side

  Error exchangeVersions();
  // Handles one received message. Sets deliver when it is for the caller.
  Error dispatch(ByteView payload, bool& deliver);
  Error onKexInit(ByteView payload);
  Error onKexReply(ByteView payload);
  Error onNewKeys();
  Error onDisconnect(ByteView payload);
  // Sends a message of the key exchange, which never waits for it.
  Error sendKex(ByteView payload);
  // wmu_ for a message that goes before channel data.
  class PriorityLock {
   public:
    explicit PriorityLock(TransportImpl& t);
    ~PriorityLock();
    PriorityLock(const PriorityLock&) = delete;
    PriorityLock& operator=(const PriorityLock&) = delete;
    std::unique_lock<std::mutex>& lock() { return lk_; }

   private:
    TransportImpl& t_;
    std::unique_lock<std::mutex> lk_;
  };
  // With wmu_ held (by *lk): writes one message, waiting out a key
  // exchange in progress.
  Error writeLocked(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                    std::unique_lock<std::mutex>* lk);
  // With wmu_ held: sends our KEXINIT and makes writers wait.
  Error startKexLocked();
  // Starts a re-key when the limits say so; the reading task's check.
  Error readerRekeyCheck();
  bool dueLocked() const;
  bool timeIsUp() const;
  // Records the first failure, closes the stream and wakes writers.
  void fail(const Error& e);
  void failLocked(const Error& e);
  Error failure() const;
  Error readFailed(const Error& e);

  const ConnPtr conn_;
  const NetAddr local_;
  const NetAddr remote_;
  const AlgorithmLists lists_;
  const std::uint64_t rekeyBytes_;
  const std::chrono::nanoseconds rekeyInterval_;
  const std::string clientVersion_;
  std::string serverVersion_;

  // The reading task's state.
  PacketReader rd_;
  std::unique_ptr<Pending> pending_;
  Stage stage_ = Stage::kex;
  bool initialDone_ = false;
  bool strict_ = false;
  Bytes sessionId_;
  Bytes hostKeyBlob_;
  std::string dialed_;
  const HostKeyCallback* callback_ = nullptr;
  Error readErr_;
  std::atomic<std::thread::id> reader_{};

  // The writing side, under wmu_.
  enum class WritePhase { idle, kexSent, newKeysSent };
  mutable std::mutex wmu_;
  std::condition_variable wcv_;  // phase_ or failure
  // Writers of messages other than channel data that want or hold wmu_;
  // it drops to zero only under wmu_.
  std::atomic<int> priority_{0};
  // Data writers waiting for priority_ to drop to zero, and their wake-up:
  // one at a time, each passing the turn on after its message, so that a
  // priority message does not wake them all at once.
  int yielding_ = 0;
  std::condition_variable yieldCv_;
  PacketWriter wr_;
  WritePhase phase_ = WritePhase::idle;
  bool firstKexSent_ = false;
  bool offerStrict_ = true;
  KexInitMsg ourKexInit_;
  Bytes ourKexInitBytes_;
  std::vector<Bytes> deferred_;

  // We start re-keys only once the handshake is over.
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> lastKexAt_{0};  // steady-clock nanoseconds
  std::atomic<std::uint64_t> kexCount_{0};

  mutable std::mutex failMu_;
  Error failed_;

  mutable std::mutex infoMu_;
  Algorithms algorithms_;
};

}  // namespace drel::ssh
