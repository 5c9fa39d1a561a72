// Per-channel flow control against a scripted peer: what we grant, what we
// buffer, when window adjusts go out, and how writes honour the peer's
// window and packet size.

#include <numeric>

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using FlowTest = ConnTest;

// Sends `total` bytes of `data` in packets of `chunk`.
void sendAll(Peer& peer, std::uint32_t ch, std::span<const std::uint8_t> data, std::size_t chunk) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    peer.sendData(ch, data.subspan(off, std::min(chunk, data.size() - off)));
  }
}

std::vector<std::uint8_t> readExactly(Conn& c, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = c.read({out.data() + got, n - got});
    if (!r.ok()) {
      ADD_FAILURE() << "read after " << got << " bytes: " << r.error().text();
      out.resize(got);
      return out;
    }
    got += *r;
  }
  return out;
}

TEST_F(FlowTest, SlowReaderBuffersAtMostTheWindowAndAdjustsAsItReads) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  sendForwardedOpen(7, 5000, 1 << 20, 32768);
  auto f = std::async(std::launch::async, [&] { return l->accept(); });
  auto conf = peer->expect<msg::OpenConfirmation>();
  id = conf.sender;
  EXPECT_GE(conf.window, 2u * 1024 * 1024);
  EXPECT_EQ(conf.maxPacket, 32u * 1024);
  auto c = *await(f);
  EXPECT_EQ(channelOf(c).bufferCapacity(), 0u) << "no memory before data arrives";

  // The peer fills the whole window while nobody reads: no adjust may go
  // out and the buffer holds exactly that much.
  auto data = pattern(conf.window);
  sendAll(*peer, id, data, 32768);
  EXPECT_TRUE(peer->silent(100ms));
  EXPECT_LE(channelOf(c).bufferCapacity(), conf.window);

  // Reading a little less than half sends nothing; crossing half sends
  // one adjust for what was read.
  auto first = readExactly(*c, conf.window / 2 - 1);
  EXPECT_TRUE(peer->silent());
  auto second = readExactly(*c, 1);
  auto adj = peer->expect<msg::WindowAdjust>();
  EXPECT_EQ(adj.recipient, 7u);
  EXPECT_EQ(adj.bytes, conf.window / 2);

  // The peer may now send exactly that much more, and the bytes come out
  // whole and in order.
  auto more = pattern(adj.bytes, 99);
  sendAll(*peer, id, more, 30000);
  auto rest = readExactly(*c, conf.window / 2 + more.size());
  first.insert(first.end(), second.begin(), second.end());
  first.insert(first.end(), rest.begin(), rest.end());
  data.insert(data.end(), more.begin(), more.end());
  EXPECT_EQ(first, data);
  EXPECT_FALSE(client->done().closed());

  // Closing gives the buffer back.
  EXPECT_FALSE(c->close());
  EXPECT_EQ(channelOf(c).bufferCapacity(), 0u);
}

TEST_F(FlowTest, PeerExceedingTheWindowFailsTheConnection) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 3, 5000, &id);
  auto data = pattern(window() + 1);
  sendAll(*peer, id, data, 32768);

  ASSERT_TRUE(client->done().waitFor(kWait));
  EXPECT_NE(client->err().text().find("window"), std::string::npos) << client->err().text();
  EXPECT_TRUE(peer->clientClosed());
  // What arrived within the window is still readable; then the error.
  auto got = readExactly(*c, window());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  std::uint8_t b[1];
  auto r = c->read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), client->err());
}

// Standard error counts against the same window as data and ends at the
// same EOF. Each breach comes in one message, before any adjust could
// widen the window.
TEST_F(FlowTest, EitherKindOfDataBeyondTheWindowOrAfterEofFailsTheConnection) {
  struct Case {
    const char* name;
    bool extended;
    bool afterEof;
    const char* text;
  };
  const Case cases[] = {
      {"data beyond the window", false, false, "data beyond the channel window"},
      {"extended data beyond the window", true, false, "data beyond the channel window"},
      {"data after EOF", false, true, "data after EOF"},
      {"extended data after EOF", true, true, "data after EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.channel.window = 1000;
    start(limits);
    auto l = listen(5000);
    std::uint32_t id = 0;
    auto ch = acceptOne(*l, 3, 5000, &id);
    ASSERT_TRUE(ch);
    const auto data = pattern(c.afterEof ? 10 : window() + 1);
    if (c.afterEof) peer->sendSmall(msg::kEof, id);
    if (c.extended) {
      Bytes m;
      msg::encodeExtendedData(m, id, 1, data);
      peer->send(m);
    } else {
      peer->sendData(id, data);
    }
    ASSERT_TRUE(client->done().waitFor(kWait));
    EXPECT_NE(client->err().text().find(c.text), std::string::npos) << client->err().text();
    EXPECT_TRUE(peer->clientClosed());
  }
}

TEST_F(FlowTest, WritesSplitToMaxPacketAndWaitForTheWindow) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 9, 5000, &id, /*window=*/10000, /*maxPacket=*/4096);
  auto data = pattern(30000);
  auto w = std::async(std::launch::async, [&] { return c->write(data); });

  std::vector<std::uint8_t> seen;
  auto collect = [&](std::size_t upTo) {
    while (seen.size() < upTo) {
      auto d = peer->expect<msg::Data>();
      if (d.data.empty()) return;
      EXPECT_EQ(d.recipient, 9u);
      EXPECT_LE(d.data.size(), 4096u);
      seen.insert(seen.end(), d.data.begin(), d.data.end());
    }
  };
  collect(10000);
  EXPECT_EQ(seen.size(), 10000u);
  EXPECT_TRUE(peer->silent()) << "wrote beyond the peer's window";
  EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  peer->sendSmall(msg::kWindowAdjust, id, 20000);
  collect(30000);
  EXPECT_FALSE(await(w));
  EXPECT_EQ(seen, data);
}

TEST_F(FlowTest, ExtendedDataIsDiscardedButCreditedWhileNobodyReads) {
  auto f = std::async(std::launch::async, [&] { return client->newSession(); });
  auto open = peer->expect<msg::ChannelOpen>();
  EXPECT_EQ(open.type, "session");
  const std::uint32_t id = open.sender;
  Bytes m;
  msg::encodeOpenConfirmation(m, id, 33, 1 << 20, 32768);
  peer->send(m);
  auto s = std::move(*await(f));
  auto out = *s->stdoutStream();

  // A whole window of standard error, nobody reading standard output: the
  // window must come back or the command would stall.
  auto junk = pattern(window());
  for (std::size_t off = 0; off < junk.size(); off += 32768) {
    msg::encodeExtendedData(m, id, 1, std::span(junk).subspan(off, 32768));
    peer->send(m);
  }
  std::uint64_t credited = 0;
  while (credited < window() / 2) {
    auto adj = peer->expect<msg::WindowAdjust>();
    if (adj.bytes == 0) break;
    EXPECT_EQ(adj.recipient, 33u);
    credited += adj.bytes;
  }
  EXPECT_GE(credited, window() / 2);
  EXPECT_LE(credited, window());

  peer->sendData(id, bytes("out\n"));
  peer->sendSmall(msg::kEof, id);
  std::uint8_t buf[64];
  auto n = out->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "out\n");
  auto eof = out->read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().is(errEOF()));
  EXPECT_EQ(channelOf(out).bufferCapacity(), 0u) << "drained at EOF, memory given back";
}

TEST_F(FlowTest, ManyChannelsKeepTheirOwnWindows) {
  auto l = listen(5000);
  constexpr int kChannels = 8;
  std::vector<ConnPtr> conns;
  std::vector<std::uint32_t> ids(kChannels);
  for (int i = 0; i < kChannels; ++i) conns.push_back(acceptOne(*l, 100 + i, 5000, &ids[i]));
  // Each channel gets a full window's worth; interleaved by packet.
  for (std::size_t off = 0; off < window(); off += 32768) {
    for (int i = 0; i < kChannels; ++i) {
      peer->sendData(ids[i], pattern(32768, static_cast<std::uint32_t>(i * 1000 + off)));
    }
  }
  for (int i = 0; i < kChannels; ++i) {
    auto got = readExactly(*conns[i], window());
    std::vector<std::uint8_t> want;
    for (std::size_t off = 0; off < window(); off += 32768) {
      auto p = pattern(32768, static_cast<std::uint32_t>(i * 1000 + off));
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, want) << "channel " << i;
  }
  EXPECT_FALSE(client->done().closed()) << client->err().text();
}

}  // namespace
}  // namespace drel::ssh::testing
