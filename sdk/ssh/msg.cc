/*
 * Translates between connection-layer payloads and the structs of the Message variant. On the way
 * in, decode() picks a field layout by the leading number byte, reads it through one Reader and
 * lets done() turn a short read into an error at the end. On the way out, most encoders clear a
 * growable buffer and append fields in wire order, while encodeSmall and encodeDataHeader write to
 * raw memory the caller has sized. Ids, windows and reason codes pass through unjudged; checking
 * them is up to the callers.
 */
#include "sdk/ssh/msg.h"

#include <cstring>

namespace drel::ssh::msg {

namespace {

const Error& errShort() {
  static const Error e = Error::make("ssh: malformed connection message");
  return e;
}

void putString(Bytes& out, std::string_view s) {
  WireWriter(out).string(s);
}
void putU32(Bytes& out, std::uint32_t v) {
  WireWriter(out).uint32(v);
}

// Reads fields front to back; after the first short read every later one
// yields zeros and ok() stays false, so a message is checked once.
class Reader {
 public:
  explicit Reader(ByteView b) : r_(b) {}
  bool ok() const { return r_.ok(); }
  std::uint8_t byte() {
    std::uint8_t v = 0;
    r_.byte(v);
    return v;
  }
  bool boolean() {
    bool v = false;
    r_.boolean(v);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    r_.uint32(v);
    return v;
  }
  ByteView bytes() {
    ByteView v;
    r_.string(v);
    return v;
  }
  std::string_view text() { return asText(bytes()); }
  // Needs the check: after a short read the tail still unread belongs to no field, so callers get
  // an empty view instead.
  ByteView rest() { return r_.ok() ? r_.rest() : ByteView{}; }

 private:
  WireReader r_;
};

// Takes the reader by reference and tests it in the body, so reads made in the argument list, as
// in done(r, Eof{r.u32()}), have already happened when ok() is asked.
template <class T>
Result<Message> done(const Reader& r, T m) {
  if (!r.ok()) return errShort();
  return Message(std::move(m));
}

}  // namespace

Result<Message> decode(ByteView payload) {
  Reader r(payload);
  const std::uint8_t number = r.byte();
  // Checked before the switch because the default case does not go through done(): an empty
  // payload reads as number 0 and would come back as Unknown{0} instead of an error.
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
      // Everything after the number is handed over raw, since its layout depends on the request
      // being answered, which is not known here.
      return done(r, RequestReply{number == kRequestSuccess, r.rest()});
    case kChannelOpen: {
      ChannelOpen m;
      m.type = r.text();
      m.sender = r.u32();
      m.window = r.u32();
      m.maxPacket = r.u32();
      // Must come after the fixed fields, as it takes whatever they left unread.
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
      // An unfamiliar number is a successful decode; the caller decides whether to ignore it.
      return Message(Unknown{number});
  }
}

Result<ForwardedTcpip> decodeForwardedTcpip(ByteView data) {
  Reader r(data);
  ForwardedTcpip m;
  m.connectedAddress = r.text();
  m.connectedPort = r.u32();
  m.originAddress = r.text();
  m.originPort = r.u32();
  if (!r.ok()) return errShort();
  return m;
}

Result<std::uint32_t> decodeForwardPort(ByteView data) {
  Reader r(data);
  std::uint32_t port = r.u32();
  if (!r.ok()) return errShort();
  return port;
}

void encodeGlobalRequest(Bytes& out, std::string_view name, bool wantReply, ByteView data) {
  // The views passed in must not point into out, whose bytes are overwritten from here on.
  out.clear();
  out.push_back(kGlobalRequest);
  putString(out, name);
  out.push_back(wantReply ? 1 : 0);
  WireWriter(out).raw(data);
}

void encodeForwardRequest(Bytes& out, std::string_view name, bool wantReply,
                          std::string_view address, std::uint32_t port) {
  encodeGlobalRequest(out, name, wantReply);
  putString(out, address);
  putU32(out, port);
}

void encodeRequestReply(Bytes& out, bool success, ByteView data) {
  out.clear();
  out.push_back(success ? kRequestSuccess : kRequestFailure);
  WireWriter(out).raw(data);
}

void encodeChannelOpen(Bytes& out, std::string_view type, std::uint32_t sender,
                       std::uint32_t window, std::uint32_t maxPacket, ByteView data) {
  out.clear();
  out.push_back(kChannelOpen);
  putString(out, type);
  putU32(out, sender);
  putU32(out, window);
  putU32(out, maxPacket);
  WireWriter(out).raw(data);
}

void encodeOpenConfirmation(Bytes& out, std::uint32_t recipient, std::uint32_t sender,
                            std::uint32_t window, std::uint32_t maxPacket) {
  out.clear();
  out.push_back(kOpenConfirmation);
  putU32(out, recipient);
  putU32(out, sender);
  putU32(out, window);
  putU32(out, maxPacket);
}

void encodeOpenFailure(Bytes& out, std::uint32_t recipient, std::uint32_t reason,
                       std::string_view description) {
  out.clear();
  out.push_back(kOpenFailure);
  putU32(out, recipient);
  putU32(out, reason);
  putString(out, description);
  // Fills the language tag that closes this message; a strict peer would find the message short
  // without it.
  putString(out, std::string_view{});
}

void encodeChannelRequest(Bytes& out, std::uint32_t recipient, std::string_view type,
                          bool wantReply, ByteView data) {
  out.clear();
  out.push_back(kChannelRequest);
  putU32(out, recipient);
  putString(out, type);
  out.push_back(wantReply ? 1 : 0);
  WireWriter(out).raw(data);
}

std::size_t encodeSmall(std::uint8_t* out, std::uint8_t number, std::uint32_t recipient,
                        std::uint32_t value) {
  out[0] = number;
  putUint32(out + 1, recipient);
  // 5 is the number byte plus the recipient; the byte count adds 4 more, giving 9. For other
  // numbers value is ignored and out needs only 5 bytes.
  if (number != kWindowAdjust) return 5;
  putUint32(out + 5, value);
  return 9;
}

// Writes exactly kDataHeader bytes. The last four are the length prefix of the data string, so the
// caller must place exactly len bytes right behind them: with len 100 the payload is 109 bytes.
void encodeDataHeader(std::uint8_t* out, std::uint32_t recipient, std::uint32_t len) {
  out[0] = kData;
  putUint32(out + 1, recipient);
  putUint32(out + 5, len);
}

void encodeExtendedData(Bytes& out, std::uint32_t recipient, std::uint32_t code, ByteView data) {
  out.clear();
  out.push_back(kExtendedData);
  putU32(out, recipient);
  putU32(out, code);
  // Written with a length prefix, unlike the raw tails of requests and opens, because decode()
  // reads this field with bytes().
  WireWriter(out).string(data);
}

// Writes no message number: the result is meant as the data argument of encodeChannelOpen, in the
// field order decodeForwardedTcpip reads.
void encodeForwardedTcpip(Bytes& out, std::string_view connectedAddress,
                          std::uint32_t connectedPort, std::string_view originAddress,
                          std::uint32_t originPort) {
  out.clear();
  putString(out, connectedAddress);
  putU32(out, connectedPort);
  putString(out, originAddress);
  putU32(out, originPort);
}

void encodeString(Bytes& out, std::string_view s) {
  out.clear();
  putString(out, s);
}

}  // namespace drel::ssh::msg
