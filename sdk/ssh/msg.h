#pragma once
// Connection-layer messages (RFC 4254): their numbers, decoders that read a
// payload in place (views into it, no allocation) and encoders that fill a
// reused buffer.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <drel/error.h>
#include "sdk/ssh/wire.h"

namespace drel::ssh::msg {

inline constexpr std::uint8_t kGlobalRequest = 80;
inline constexpr std::uint8_t kRequestSuccess = 81;
inline constexpr std::uint8_t kRequestFailure = 82;
inline constexpr std::uint8_t kChannelOpen = 90;
inline constexpr std::uint8_t kOpenConfirmation = 91;
inline constexpr std::uint8_t kOpenFailure = 92;
inline constexpr std::uint8_t kWindowAdjust = 93;
inline constexpr std::uint8_t kData = 94;
inline constexpr std::uint8_t kExtendedData = 95;
inline constexpr std::uint8_t kEof = 96;
inline constexpr std::uint8_t kClose = 97;
inline constexpr std::uint8_t kChannelRequest = 98;
inline constexpr std::uint8_t kChannelSuccess = 99;
inline constexpr std::uint8_t kChannelFailure = 100;

// Reason codes of a refused channel open.
inline constexpr std::uint32_t kAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kConnectFailed = 2;
inline constexpr std::uint32_t kUnknownChannelType = 3;
inline constexpr std::uint32_t kResourceShortage = 4;

// The bytes of a DATA message before its data.
inline constexpr std::size_t kDataHeader = 9;

struct GlobalRequest {
  std::string_view name;
  bool wantReply = false;
  ByteView data;
};
struct RequestReply {
  bool success = false;
  ByteView data;  // request-specific, e.g. the port of a tcpip-forward
};
struct ChannelOpen {
  std::string_view type;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t maxPacket = 0;
  ByteView data;  // type-specific
};
struct OpenConfirmation {
  std::uint32_t recipient = 0;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t maxPacket = 0;
};
struct OpenFailure {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string_view description;
};
struct WindowAdjust {
  std::uint32_t recipient = 0;
  std::uint32_t bytes = 0;
};
struct Data {
  std::uint32_t recipient = 0;
  ByteView data;
};
struct ExtendedData {
  std::uint32_t recipient = 0;
  std::uint32_t code = 0;
  ByteView data;
};
struct Eof {
  std::uint32_t recipient = 0;
};
struct Close {
  std::uint32_t recipient = 0;
};
struct ChannelRequest {
  std::uint32_t recipient = 0;
  std::string_view type;
  bool wantReply = false;
  ByteView data;
};
struct ChannelReply {
  std::uint32_t recipient = 0;
  bool success = false;
};
// A message number the connection layer does not know.
struct Unknown {
  std::uint8_t number = 0;
};

using Message =
    std::variant<Unknown, GlobalRequest, RequestReply, ChannelOpen, OpenConfirmation, OpenFailure,
                 WindowAdjust, Data, ExtendedData, Eof, Close, ChannelRequest, ChannelReply>;

// Decodes one payload. The views point into `payload`. Fails on an empty or
// truncated message; bytes after the last field are ignored.
Result<Message> decode(ByteView payload);

// The type-specific part of a "forwarded-tcpip" open.
struct ForwardedTcpip {
  std::string_view connectedAddress;
  std::uint32_t connectedPort = 0;
  std::string_view originAddress;
  std::uint32_t originPort = 0;
};
Result<ForwardedTcpip> decodeForwardedTcpip(ByteView data);

// The port in the success reply of a "tcpip-forward" request.
Result<std::uint32_t> decodeForwardPort(ByteView data);

// Encoders. Each replaces the contents of `out`.
void encodeGlobalRequest(Bytes& out, std::string_view name, bool wantReply, ByteView data = {});
// The data of "tcpip-forward" and "cancel-tcpip-forward".
void encodeForwardRequest(Bytes& out, std::string_view name, bool wantReply,
                          std::string_view address, std::uint32_t port);
void encodeRequestReply(Bytes& out, bool success, ByteView data = {});
void encodeChannelOpen(Bytes& out, std::string_view type, std::uint32_t sender,
                       std::uint32_t window, std::uint32_t maxPacket, ByteView data = {});
void encodeOpenConfirmation(Bytes& out, std::uint32_t recipient, std::uint32_t sender,
                            std::uint32_t window, std::uint32_t maxPacket);
void encodeOpenFailure(Bytes& out, std::uint32_t recipient, std::uint32_t reason,
                       std::string_view description);
void encodeChannelRequest(Bytes& out, std::uint32_t recipient, std::string_view type,
                          bool wantReply, ByteView data = {});
// WINDOW_ADJUST, EOF, CLOSE, CHANNEL_SUCCESS and CHANNEL_FAILURE: a number,
// the recipient and for WINDOW_ADJUST the byte count. At most 9 bytes, so
// callers can keep them on the stack.
std::size_t encodeSmall(std::uint8_t* out, std::uint8_t number, std::uint32_t recipient,
                        std::uint32_t value = 0);
// The header of a DATA message carrying `len` bytes.
void encodeDataHeader(std::uint8_t* out, std::uint32_t recipient, std::uint32_t len);
void encodeExtendedData(Bytes& out, std::uint32_t recipient, std::uint32_t code, ByteView data);

// The data of a "forwarded-tcpip" open, for peers in tests.
void encodeForwardedTcpip(Bytes& out, std::string_view connectedAddress,
                          std::uint32_t connectedPort, std::string_view originAddress,
                          std::uint32_t originPort);
// A string field alone (the data of "exec").
void encodeString(Bytes& out, std::string_view s);

}  // namespace drel::ssh::msg
