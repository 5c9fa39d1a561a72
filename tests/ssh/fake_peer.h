#pragma once
// An in-memory Transport and the scripted peer on its other side: tests
// play the server by sending connection-layer messages and checking what
// the client writes. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/ssh/msg.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh::testing {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine, short enough that a fault shows.
inline constexpr auto kWait = 5s;

struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> toClient;
  std::deque<std::vector<std::uint8_t>> fromClient;
  bool closed = false;         // the client closed its transport
  Error readErr;               // the client's next read fails with this
  std::size_t writeLimit = 0;  // >0: writes wait while this many are unread
  std::uint64_t writes = 0;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}

  Error writePacket(std::span<const std::uint8_t> payload) override {
    std::unique_lock<std::mutex> lk(w_->mu);
    w_->cv.wait(lk, [&] {
      return w_->closed || w_->writeLimit == 0 || w_->fromClient.size() < w_->writeLimit;
    });
    if (w_->closed) return errConnClosed();
    w_->fromClient.emplace_back(payload.begin(), payload.end());
    ++w_->writes;
    w_->cv.notify_all();
    return {};
  }

  Error readPacket(std::vector<std::uint8_t>& payload) override {
    std::unique_lock<std::mutex> lk(w_->mu);
    if (beforeRead_ && w_->toClient.empty()) {
      // As the real transport does before it reads the stream: the reader
      // has handed out everything that arrived so far.
      lk.unlock();
      beforeRead_();
      lk.lock();
    }
    w_->cv.wait(lk, [&] { return w_->closed || w_->readErr || !w_->toClient.empty(); });
    if (w_->closed) return errConnClosed();
    if (!w_->toClient.empty()) {
      payload.assign(w_->toClient.front().begin(), w_->toClient.front().end());
      w_->toClient.pop_front();
      return {};
    }
    return w_->readErr;
  }

  bool setBeforeRead(std::function<void()> hook) override {
    beforeRead_ = std::move(hook);
    return true;
  }

  Error close() override {
    std::lock_guard<std::mutex> lk(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
    return {};
  }

  NetAddr localAddr() const override { return {"tcp", "127.0.0.1:50000"}; }
  NetAddr remoteAddr() const override { return {"tcp", "127.0.0.1:22"}; }
  std::string serverVersion() const override { return "SSH-2.0-FakePeer"; }
  Algorithms algorithms() const override { return {}; }

 private:
  std::shared_ptr<Wire> w_;
  std::function<void()> beforeRead_;  // the reading task's own
};

// The server's side of the wire.
class Peer {
 public:
  Peer() : w_(std::make_shared<Wire>()) {}

  std::unique_ptr<Transport> transport() { return std::make_unique<FakeTransport>(w_); }
  Wire& wire() { return *w_; }

  void send(const Bytes& m) {
    std::lock_guard<std::mutex> lk(w_->mu);
    w_->toClient.push_back(m);
    w_->cv.notify_all();
  }
  void sendSmall(std::uint8_t number, std::uint32_t recipient, std::uint32_t value = 0) {
    std::uint8_t b[9];
    std::size_t n = msg::encodeSmall(b, number, recipient, value);
    send(Bytes(b, b + n));
  }
  void sendData(std::uint32_t recipient, std::span<const std::uint8_t> data) {
    Bytes m(msg::kDataHeader + data.size());
    msg::encodeDataHeader(m.data(), recipient, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), m.begin() + msg::kDataHeader);
    send(m);
  }
  void sendReply(bool success, ByteView data = {}) {
    Bytes m;
    msg::encodeRequestReply(m, success, data);
    send(m);
  }
  // Makes the client's reads fail with `err` once the queued messages are read.
  void breakWith(const Error& err) {
    std::lock_guard<std::mutex> lk(w_->mu);
    w_->readErr = err;
    w_->cv.notify_all();
  }
  void setWriteLimit(std::size_t n) {
    std::lock_guard<std::mutex> lk(w_->mu);
    w_->writeLimit = n;
    w_->cv.notify_all();
  }
  bool clientClosed() {
    std::lock_guard<std::mutex> lk(w_->mu);
    return w_->closed;
  }

  // The next message the client wrote, or nothing after `wait`.
  std::optional<Bytes> next(std::chrono::milliseconds wait = kWait) {
    std::unique_lock<std::mutex> lk(w_->mu);
    if (!w_->cv.wait_for(lk, wait, [&] { return !w_->fromClient.empty(); })) return std::nullopt;
    Bytes m = std::move(w_->fromClient.front());
    w_->fromClient.pop_front();
    w_->cv.notify_all();
    return m;
  }

  // The next message, which must decode to T. Keeps the bytes alive in
  // last_ so the views stay valid until the next call.
  template <class T>
  T expect(std::chrono::milliseconds wait = kWait) {
    auto m = next(wait);
    if (!m) {
      ADD_FAILURE() << "no message from the client";
      return T{};
    }
    last_ = std::move(*m);
    auto d = msg::decode(last_);
    if (!d.ok()) {
      ADD_FAILURE() << d.error().text();
      return T{};
    }
    if (!std::holds_alternative<T>(*d)) {
      ADD_FAILURE() << "unexpected message " << int(last_[0]);
      return T{};
    }
    return std::get<T>(*d);
  }

  // True when the client writes nothing within `wait`.
  bool silent(std::chrono::milliseconds wait = 50ms) {
    std::unique_lock<std::mutex> lk(w_->mu);
    return !w_->cv.wait_for(lk, wait, [&] { return !w_->fromClient.empty(); });
  }

 private:
  std::shared_ptr<Wire> w_;
  Bytes last_;
};

}  // namespace drel::ssh::testing
