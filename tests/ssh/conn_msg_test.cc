// The connection-message codec: every message we send decodes back to its
// fields, and truncated input is refused rather than over-read.

#include "sdk/ssh/msg.h"

#include <gtest/gtest.h>

namespace drel::ssh::msg {
namespace {

// The view's length leaves out the literal's terminating NUL, so b("err") is exactly three bytes.
std::vector<std::uint8_t> b(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(ConnMsg, EncodedMessagesDecodeToTheirFields) {
  Bytes m;
  encodeForwardRequest(m, "tcpip-forward", true, "127.0.0.1", 0);
  auto g = std::get<GlobalRequest>(*decode(m));
  EXPECT_EQ(g.name, "tcpip-forward");
  EXPECT_TRUE(g.wantReply);
  // The data is one string and one number: length 9 in four bytes, nine characters, then port 0 in
  // four bytes, 17 bytes in all.
  EXPECT_EQ(Bytes(g.data.begin(), g.data.end()),
            (Bytes{0, 0, 0, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 0, 0, 0}));

  Bytes fwd;
  encodeForwardedTcpip(fwd, "127.0.0.1", 4242, "::1", 65535);
  // Encoding into m again replaces the message before it. The decoded structs can hold views into
  // that buffer, so g must not be read from here on.
  encodeChannelOpen(m, "forwarded-tcpip", 7, 1u << 21, 32768, fwd);
  auto o = std::get<ChannelOpen>(*decode(m));
  EXPECT_EQ(o.type, "forwarded-tcpip");
  EXPECT_EQ(o.sender, 7u);
  EXPECT_EQ(o.window, 1u << 21);
  EXPECT_EQ(o.maxPacket, 32768u);
  auto t = *decodeForwardedTcpip(o.data);
  EXPECT_EQ(t.connectedAddress, "127.0.0.1");
  EXPECT_EQ(t.connectedPort, 4242u);
  EXPECT_EQ(t.originAddress, "::1");
  EXPECT_EQ(t.originPort, 65535u);

  encodeOpenFailure(m, 3, kConnectFailed, "nope");
  auto f = std::get<OpenFailure>(*decode(m));
  EXPECT_EQ(f.recipient, 3u);
  EXPECT_EQ(f.reason, kConnectFailed);
  EXPECT_EQ(f.description, "nope");

  encodeExtendedData(m, 0xfffffffe, 1, b("err"));
  auto x = std::get<ExtendedData>(*decode(m));
  EXPECT_EQ(x.recipient, 0xfffffffeu);
  EXPECT_EQ(asText(x.data), "err");

  // Nine bytes hold the largest small message: the number and two 32-bit values. A channel reply
  // carries only the recipient, which is why n is 5 further down.
  std::uint8_t small[9];
  auto n = encodeSmall(small, kWindowAdjust, 1, 0x80000000u);
  auto w = std::get<WindowAdjust>(*decode({small, n}));
  EXPECT_EQ(w.bytes, 0x80000000u);
  n = encodeSmall(small, kChannelFailure, 12);
  EXPECT_EQ(n, 5u);
  auto r = std::get<ChannelReply>(*decode({small, n}));
  EXPECT_EQ(r.recipient, 12u);
  EXPECT_FALSE(r.success);

  // 0x1f90 is 31 * 256 + 144 = 8080, so swapped bytes would show.
  EXPECT_EQ(*decodeForwardPort(Bytes{0, 0, 0x1f, 0x90}), 8080u);
  // A message number without a struct of its own is not a decoding error: the result is ok and
  // holds Unknown.
  EXPECT_TRUE(std::holds_alternative<Unknown>(*decode(Bytes{2, 1, 2})));
}

TEST(ConnMsg, TruncatedMessagesAreRefused) {
  // Every proper prefix of each message (past its number) must fail.
  std::vector<Bytes> whole;
  Bytes m;
  encodeGlobalRequest(m, "keepalive@openssh.com", true);
  whole.push_back(m);
  encodeChannelOpen(m, "session", 1, 2, 3);
  whole.push_back(m);
  encodeOpenConfirmation(m, 1, 2, 3, 4);
  whole.push_back(m);
  encodeOpenFailure(m, 1, 2, "why");
  whole.push_back(m);
  encodeExtendedData(m, 1, 1, b("abc"));
  whole.push_back(m);
  encodeChannelRequest(m, 1, "exec", true);
  whole.push_back(m);
  // encodeDataHeader writes through a raw pointer and cannot grow the buffer, so the header's room
  // must exist first. The length 3 it is given has to match the bytes appended after it.
  m.assign(kDataHeader, 0);
  encodeDataHeader(m.data(), 1, 3);
  m.insert(m.end(), {'a', 'b', 'c'});
  whole.push_back(m);
  for (const auto& w : whole) {
    // The whole message must decode first, or the failures of its prefixes would prove nothing
    // about truncation.
    ASSERT_TRUE(decode(w).ok()) << int(w[0]);
    // The open-failure language tag is not read, so its prefix decodes.
    const std::size_t last = w[0] == kOpenFailure ? w.size() - 4 : w.size();
    // Length 0 is included, so empty input must fail too. The open failure is 1 + 4 + 4 + (4 + 3)
    // + 4 = 20 bytes, so its cuts stop at 15; at 16 only the tag is gone.
    for (std::size_t len = 0; len < last; ++len) {
      EXPECT_FALSE(decode(std::span(w).first(len)).ok()) << int(w[0]) << " cut at " << len;
    }
  }
  // A string length that points past the end.
  EXPECT_FALSE(decode(Bytes{kData, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 'x'}).ok());
  // The address claims five bytes and one follows; the port below has three of its four bytes.
  EXPECT_FALSE(decodeForwardedTcpip(Bytes{0, 0, 0, 5, '1'}).ok());
  EXPECT_FALSE(decodeForwardPort(Bytes{0, 0, 1}).ok());
}

}  // namespace
}  // namespace drel::ssh::msg
