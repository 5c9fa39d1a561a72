#pragma once
// The server's side of a connection whose handshake counts as done
// (Transport::withoutHandshake): tests play the server by sending
// connection-layer messages as unprotected packets over a socket pair and
// checking what the client writes. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "sdk/ssh/buffer.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/packet.h"
#include "tests/support/net.h"

namespace drel::ssh::testing {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine, short enough that a fault shows.
inline constexpr auto kWait = std::chrono::milliseconds(5000);

class Peer {
 public:
  explicit Peer(test::ConnPtr conn) : conn_(std::move(conn)) {}
  ~Peer() { conn_->close(); }

  void send(const Bytes& payload) {
    out_.clear();
    ASSERT_FALSE(wr_.append(out_, payload));
    ASSERT_FALSE(conn_->write(out_.view())) << "the client does not read";
  }
  void sendSmall(std::uint8_t number, std::uint32_t recipient, std::uint32_t value = 0) {
    std::uint8_t b[9];
    const std::size_t n = msg::encodeSmall(b, number, recipient, value);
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
  // Ends the connection from the server's side: the client reads EOF.
  void hangUp() { conn_->close(); }

  // The next message the client wrote, or nothing after `wait` (or once the
  // client closed its end).
  std::optional<Bytes> next(std::chrono::milliseconds wait = kWait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      ByteView payload;
      auto got = rd_.next(payload);
      if (!got.ok()) {
        ADD_FAILURE() << "bad packet from the client: " << got.error().text();
        return std::nullopt;
      }
      if (*got) return Bytes(payload.begin(), payload.end());
      if (closed_) return std::nullopt;
      conn_->setReadDeadline(until);
      auto space = rd_.space();
      auto n = conn_->read(space);
      if (!n.ok()) {
        if (n.error().is(errEOF())) closed_ = true;
        if (!closed_) return std::nullopt;
        continue;
      }
      rd_.received(*n);
    }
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
  bool silent(std::chrono::milliseconds wait = 50ms) { return !next(wait); }

  // True once the client has closed its end (everything it wrote before is
  // still read first by next()).
  bool clientClosed(std::chrono::milliseconds wait = kWait) {
    while (next(wait)) {
    }
    return closed_;
  }

 private:
  test::ConnPtr conn_;
  PacketReader rd_;
  PacketWriter wr_;
  Buffer out_;
  Bytes last_;
  bool closed_ = false;
};

}  // namespace drel::ssh::testing
