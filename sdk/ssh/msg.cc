#include "sdk/ssh/msg.h"

#include <cstring>

namespace drel::ssh::msg {

namespace {

const Error& errShort() {
  static const Error e = Error::make("ssh: malformed connection message");
  return e;
}

// Reads fields front to back; the first short read marks the reader bad and
// every later read yields zeros.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  bool ok() const { return ok_; }
  std::uint8_t byte() {
    if (!need(1)) return 0;
    std::uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }
  bool boolean() { return byte() != 0; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = (std::uint32_t{b_[0]} << 24) | (std::uint32_t{b_[1]} << 16) |
                      (std::uint32_t{b_[2]} << 8) | std::uint32_t{b_[3]};
    b_ = b_.subspan(4);
    return v;
  }
  Bytes bytes() {
    std::uint32_t n = u32();
    if (!ok_ || !need(n)) return {};
    Bytes v = b_.first(n);
    b_ = b_.subspan(n);
    return v;
  }
  std::string_view text() { return asText(bytes()); }
  Bytes rest() {
    Bytes v = b_;
    b_ = {};
    return v;
  }

 private:
  bool need(std::size_t n) {
    if (ok_ && b_.size() >= n) return true;
    ok_ = false;
    return false;
  }
  Bytes b_;
  bool ok_ = true;
};

void putU32(Buffer& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void putBytes(Buffer& out, Bytes b) {
  out.insert(out.end(), b.begin(), b.end());
}

void putString(Buffer& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void putString(Buffer& out, Bytes b) {
  putU32(out, static_cast<std::uint32_t>(b.size()));
  putBytes(out, b);
}

template <class T>
Result<Message> done(const Reader& r, T m) {
  if (!r.ok()) return errShort();
  return Message(std::move(m));
}

}  // namespace

std::string_view asText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Result<Message> decode(Bytes payload) {
  Reader r(payload);
  const std::uint8_t number = r.byte();
  if (!r.ok()) return errShort();
  switch (number) {
    case kGlobalRequest: {
      GlobalRequest m;
      m.name = r.text();
      m.wantReply = r.boolean();
      m.data = r.rest();
      return done(r, m);
    }
    case kRequestSuccess:
    case kRequestFailure:
      return done(r, RequestReply{number == kRequestSuccess, r.rest()});
    case kChannelOpen: {
      ChannelOpen m;
      m.type = r.text();
      m.sender = r.u32();
      m.window = r.u32();
      m.maxPacket = r.u32();
      m.data = r.rest();
      return done(r, m);
    }
    case kOpenConfirmation: {
      OpenConfirmation m;
      m.recipient = r.u32();
      m.sender = r.u32();
      m.window = r.u32();
      m.maxPacket = r.u32();
      return done(r, m);
    }
    case kOpenFailure: {
      OpenFailure m;
      m.recipient = r.u32();
      m.reason = r.u32();
      m.description = r.text();
      // The language tag that follows is of no use to us.
      return done(r, m);
    }
    case kWindowAdjust: {
      WindowAdjust m;
      m.recipient = r.u32();
      m.bytes = r.u32();
      return done(r, m);
    }
    case kData: {
      Data m;
      m.recipient = r.u32();
      m.data = r.bytes();
      return done(r, m);
    }
    case kExtendedData: {
      ExtendedData m;
      m.recipient = r.u32();
      m.code = r.u32();
      m.data = r.bytes();
      return done(r, m);
    }
    case kEof:
      return done(r, Eof{r.u32()});
    case kClose:
      return done(r, Close{r.u32()});
    case kChannelRequest: {
      ChannelRequest m;
      m.recipient = r.u32();
      m.type = r.text();
      m.wantReply = r.boolean();
      m.data = r.rest();
      return done(r, m);
    }
    case kChannelSuccess:
    case kChannelFailure:
      return done(r, ChannelReply{r.u32(), number == kChannelSuccess});
    default:
      return Message(Unknown{number});
  }
}

Result<ForwardedTcpip> decodeForwardedTcpip(Bytes data) {
  Reader r(data);
  ForwardedTcpip m;
  m.connectedAddress = r.text();
  m.connectedPort = r.u32();
  m.originAddress = r.text();
  m.originPort = r.u32();
  if (!r.ok()) return errShort();
  return m;
}

Result<std::uint32_t> decodeForwardPort(Bytes data) {
  Reader r(data);
  std::uint32_t port = r.u32();
  if (!r.ok()) return errShort();
  return port;
}

void encodeGlobalRequest(Buffer& out, std::string_view name, bool wantReply, Bytes data) {
  out.clear();
  out.push_back(kGlobalRequest);
  putString(out, name);
  out.push_back(wantReply ? 1 : 0);
  putBytes(out, data);
}

void encodeForwardRequest(Buffer& out, std::string_view name, bool wantReply,
                          std::string_view address, std::uint32_t port) {
  encodeGlobalRequest(out, name, wantReply);
  putString(out, address);
  putU32(out, port);
}

void encodeRequestReply(Buffer& out, bool success, Bytes data) {
  out.clear();
  out.push_back(success ? kRequestSuccess : kRequestFailure);
  putBytes(out, data);
}

void encodeChannelOpen(Buffer& out, std::string_view type, std::uint32_t sender,
                       std::uint32_t window, std::uint32_t maxPacket, Bytes data) {
  out.clear();
  out.push_back(kChannelOpen);
  putString(out, type);
  putU32(out, sender);
  putU32(out, window);
  putU32(out, maxPacket);
  putBytes(out, data);
}

void encodeOpenConfirmation(Buffer& out, std::uint32_t recipient, std::uint32_t sender,
                            std::uint32_t window, std::uint32_t maxPacket) {
  out.clear();
  out.push_back(kOpenConfirmation);
  putU32(out, recipient);
  putU32(out, sender);
  putU32(out, window);
  putU32(out, maxPacket);
}

void encodeOpenFailure(Buffer& out, std::uint32_t recipient, std::uint32_t reason,
                       std::string_view description) {
  out.clear();
  out.push_back(kOpenFailure);
  putU32(out, recipient);
  putU32(out, reason);
  putString(out, description);
  putString(out, std::string_view{});
}

void encodeChannelRequest(Buffer& out, std::uint32_t recipient, std::string_view type,
                          bool wantReply, Bytes data) {
  out.clear();
  out.push_back(kChannelRequest);
  putU32(out, recipient);
  putString(out, type);
  out.push_back(wantReply ? 1 : 0);
  putBytes(out, data);
}

std::size_t encodeSmall(std::uint8_t* out, std::uint8_t number, std::uint32_t recipient,
                        std::uint32_t value) {
  out[0] = number;
  putU32(out + 1, recipient);
  if (number != kWindowAdjust) return 5;
  putU32(out + 5, value);
  return 9;
}

void encodeDataHeader(std::uint8_t* out, std::uint32_t recipient, std::uint32_t len) {
  out[0] = kData;
  putU32(out + 1, recipient);
  putU32(out + 5, len);
}

void encodeExtendedData(Buffer& out, std::uint32_t recipient, std::uint32_t code, Bytes data) {
  out.clear();
  out.push_back(kExtendedData);
  putU32(out, recipient);
  putU32(out, code);
  putString(out, data);
}

void encodeForwardedTcpip(Buffer& out, std::string_view connectedAddress,
                          std::uint32_t connectedPort, std::string_view originAddress,
                          std::uint32_t originPort) {
  out.clear();
  putString(out, connectedAddress);
  putU32(out, connectedPort);
  putString(out, originAddress);
  putU32(out, originPort);
}

void encodeString(Buffer& out, std::string_view s) {
  out.clear();
  putString(out, s);
}

}  // namespace drel::ssh::msg
