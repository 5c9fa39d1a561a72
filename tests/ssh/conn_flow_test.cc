// Per-channel flow control against a scripted peer: what we grant, what we
// buffer, when window adjusts go out, how windows grow within the
// connection's budget and stay shut past it, how writes honour the peer's
// window and packet size, and what a peer that stops reading does to our
// writes.

#include <numeric>
#include <set>
#include <thread>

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

Awaitable<std::vector<std::uint8_t>> readExactly(Conn& c, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c.read({out.data() + got, n - got});
    if (!r.ok()) {
      ADD_FAILURE() << "read after " << got << " bytes: " << r.error().text();
      out.resize(got);
      co_return out;
    }
    got += *r;
  }
  co_return out;
}

TEST_F(FlowTest, SlowReaderBuffersAtMostTheWindowAndAdjustsAsItReads) {
  auto l = listen(5000);
  sendForwardedOpen(7, 5000, 1 << 20, 32768);
  auto f = loop.spawn(l->accept());
  auto conf = peer->expect<msg::OpenConfirmation>();
  const std::uint32_t id = conf.sender;
  EXPECT_EQ(conf.window, window());
  EXPECT_EQ(conf.maxPacket, 32u * 1024);
  auto fwd = await(f);
  ASSERT_TRUE(fwd.ok()) << fwd.error().text();
  auto c = streamOf(std::move(fwd->channel));
  EXPECT_EQ(bufferOf(*c), 0u) << "no memory before data arrives";

  // The peer fills the whole window while nobody reads: no adjust may go
  // out and the buffer holds exactly that much.
  auto data = pattern(conf.window);
  sendAll(*peer, id, data, 32768);
  EXPECT_TRUE(peer->silent(100ms));
  EXPECT_LE(bufferOf(*c), conf.window);

  // Credit for a small window comes back once half of it was read:
  // reading a little less sends nothing; crossing it sends one adjust for
  // what was read.
  const std::size_t step = conf.window / 2;
  auto first = loop.call(readExactly(*c, step - 1));
  EXPECT_TRUE(peer->silent());
  auto second = loop.call(readExactly(*c, 1));
  auto adj = peer->expect<msg::WindowAdjust>();
  EXPECT_EQ(adj.recipient, 7u);
  EXPECT_EQ(adj.bytes, step);

  // The peer may now send exactly that much more, and the bytes come out
  // whole and in order.
  auto more = pattern(adj.bytes, 99);
  sendAll(*peer, id, more, 30000);
  auto rest = loop.call(readExactly(*c, conf.window - step + more.size()));
  first.insert(first.end(), second.begin(), second.end());
  first.insert(first.end(), rest.begin(), rest.end());
  data.insert(data.end(), more.begin(), more.end());
  EXPECT_TRUE(first == data) << "the bytes read differ from those sent";
  EXPECT_FALSE(ended());

  // Closing gives the buffer back.
  EXPECT_FALSE(loop.run([&] { return c->close(); }));
  EXPECT_EQ(bufferOf(*c), 0u);
}

// Nobody reads five channels: four windows fill the connection's budget,
// a fifth channel gets one packet's window, and what they hold passes the
// budget. Then new connections are refused and no window re-opens, also
// when a reader takes a little; once the readers catch up, windows open,
// connections are taken again and every byte arrives intact.
TEST_F(FlowTest, PastTheBudgetOpensAreRefusedAndWindowsStayShutUntilReadersCatchUp) {
  MuxLimits limits;
  limits.channel.window = 256 * 1024;
  limits.maxBuffered = 4 * limits.channel.window;
  start(limits);
  auto l = listen(5000);
  constexpr int kChannels = 5;
  std::vector<std::shared_ptr<ChannelConn>> conns;
  std::vector<std::uint32_t> ids(kChannels), windows(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    sendForwardedOpen(10 + i, 5000, 1 << 20, 32768);
    auto f = loop.spawn(l->accept());
    auto conf = peer->expect<msg::OpenConfirmation>();
    ids[i] = conf.sender;
    windows[i] = conf.window;
    auto fwd = await(f);
    ASSERT_TRUE(fwd.ok()) << fwd.error().text();
    conns.push_back(streamOf(std::move(fwd->channel)));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(windows[i], limits.channel.window);
  EXPECT_EQ(windows[4], 32u * 1024) << "the window of a channel opened with the budget spent";

  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < kChannels; ++i) {
    sent.push_back(pattern(windows[i], static_cast<std::uint32_t>(i + 1)));
    sendAll(*peer, ids[i], sent[i], 32768);
  }
  sendForwardedOpen(99, 5000, 1 << 20, 32768);
  auto refused = peer->expect<msg::OpenFailure>();
  EXPECT_EQ(refused.recipient, 99u);
  EXPECT_EQ(refused.reason, msg::kResourceShortage);

  // Half a window taken from one channel would be credited otherwise.
  std::vector<std::vector<std::uint8_t>> got(kChannels);
  got[0] = loop.call(readExactly(*conns[0], windows[0] / 2));
  EXPECT_TRUE(peer->silent()) << "a window re-opened past the budget";

  for (int i = 0; i < kChannels; ++i) {
    auto rest = loop.call(readExactly(*conns[i], sent[i].size() - got[i].size()));
    got[i].insert(got[i].end(), rest.begin(), rest.end());
    EXPECT_TRUE(got[i] == sent[i]) << "channel " << i << " read other bytes than were sent";
  }
  std::set<std::uint32_t> credited;
  while (auto m = peer->next(100ms)) {
    auto d = msg::decode(*m);
    ASSERT_TRUE(d.ok() && std::holds_alternative<msg::WindowAdjust>(*d))
        << "unexpected message " << int((*m)[0]);
    credited.insert(std::get<msg::WindowAdjust>(*d).recipient);
  }
  EXPECT_EQ(credited.size(), static_cast<std::size_t>(kChannels)) << "windows left shut";
  sendForwardedOpen(100, 5000, 1 << 20, 32768);
  auto f = loop.spawn(l->accept());
  EXPECT_EQ(peer->expect<msg::OpenConfirmation>().recipient, 100u);
  EXPECT_TRUE(await(f).ok());
  EXPECT_FALSE(ended()) << endedWith().text();
}

// Two channels whose readers keep up, and a peer 20 ms away (far more than
// a busy machine's delays in the loop) that sends whatever its windows
// allow: the windows grow well past where they started, and together never
// past the connection's budget.
TEST_F(FlowTest, BusyWindowsGrowWithinTheBudget) {
  MuxLimits limits;
  limits.channel.window = 64 * 1024;
  limits.maxBuffered = 1 << 20;
  start(limits);
  auto l = listen(5000);
  constexpr int kChannels = 2;
  constexpr std::size_t kEach = 16 << 20;
  std::vector<std::uint32_t> ids(kChannels);
  std::vector<std::uint64_t> window(kChannels, limits.channel.window);
  std::vector<std::shared_ptr<ChannelConn>> conns;
  std::vector<std::future<std::vector<std::uint8_t>>> readers;
  for (int i = 0; i < kChannels; ++i) {
    conns.push_back(acceptOne(*l, 20 + i, 5000, &ids[i]));
    ASSERT_TRUE(conns.back());
    readers.push_back(loop.spawn(readExactly(*conns.back(), kEach)));
  }
  const auto chunk = pattern(32768);
  std::vector<std::size_t> sentBytes(kChannels);
  std::uint64_t largest = 0;  // one channel's window
  std::uint64_t together = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool sentAny = false;
    for (int i = 0; i < kChannels; ++i) {
      const std::size_t n = std::min<std::size_t>({chunk.size(), window[i], kEach - sentBytes[i]});
      if (n == 0) continue;
      peer->sendData(ids[i], std::span(chunk).first(n));
      window[i] -= n;
      sentBytes[i] += n;
      sentAny = true;
    }
    if (sentBytes[0] == kEach && sentBytes[1] == kEach) break;
    if (sentAny) continue;
    auto adj = peer->expect<msg::WindowAdjust>();
    // The path's length: an adjustment reaches the peer only after it.
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < kChannels; ++i) {
      if (adj.recipient == 20u + i) window[i] += adj.bytes;
    }
    largest = std::max({largest, window[0], window[1]});
    together = std::max(together, window[0] + window[1]);
  }
  for (auto& r : readers) EXPECT_EQ(await(r).size(), kEach);
  EXPECT_GE(largest, 4u * limits.channel.window) << "no window grew";
  EXPECT_LE(together, limits.maxBuffered) << "the windows outgrew the budget";
  EXPECT_FALSE(ended()) << endedWith().text();
}

TEST_F(FlowTest, PeerExceedingTheWindowFailsTheConnection) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 3, 5000, &id);
  auto data = pattern(window() + 1);
  sendAll(*peer, id, data, 32768);

  ASSERT_TRUE(waitEnded());
  const Error err = endedWith();
  EXPECT_NE(err.text().find("window"), std::string::npos) << err.text();
  EXPECT_TRUE(peer->clientClosed());
  // What arrived within the window is still readable; then the error.
  auto got = loop.call(readExactly(*c, window()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  std::uint8_t b[1];
  auto r = readSome(*c, b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err);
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
    MuxLimits limits;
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
    ASSERT_TRUE(waitEnded());
    EXPECT_NE(endedWith().text().find(c.text), std::string::npos) << endedWith().text();
    EXPECT_TRUE(peer->clientClosed());
  }
}

TEST_F(FlowTest, WritesSplitToMaxPacketAndWaitForTheWindow) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 9, 5000, &id, /*window=*/10000, /*maxPacket=*/4096);
  auto data = pattern(30000);
  auto w = loop.spawn(c->write(data));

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

// A peer that stops reading: the write waits (the socket's buffers are
// full), what we hold for it stays bounded, and a request made meanwhile
// goes out ahead of the data still to be written. When the peer reads
// again, everything arrives whole and in order.
TEST_F(FlowTest, PeerThatStopsReadingHoldsUpWritesNotRequests) {
  auto l = listen(5000);
  std::uint32_t id = 0;
  auto c = acceptOne(*l, 4, 5000, &id, /*window=*/1u << 24);
  const auto data = pattern(8 << 20);
  auto w = loop.spawn(c->write(data));
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout)
      << "8 MiB written to a peer that reads nothing";
  const std::size_t held = loop.run([&] { return client->transport().pendingOutput(); });
  EXPECT_LE(held, QueueSizer::kInitialBatch + 64 * 1024) << "bytes held for a stalled peer";

  auto req = loop.spawn(client->sendRequest("keepalive@openssh.com"));
  loop.run([] {});  // the request is on its way before the peer reads again

  std::vector<std::uint8_t> seen;
  std::optional<std::size_t> requestAfter;  // data bytes read before the request
  while (seen.size() < data.size() || !requestAfter) {
    auto m = peer->next();
    ASSERT_TRUE(m) << "stalled after " << seen.size() << " bytes";
    auto d = msg::decode(*m);
    ASSERT_TRUE(d.ok()) << d.error().text();
    if (auto* g = std::get_if<msg::GlobalRequest>(&*d)) {
      EXPECT_EQ(g->name, "keepalive@openssh.com");
      requestAfter = seen.size();
      peer->sendReply(true);
    } else if (auto* dm = std::get_if<msg::Data>(&*d)) {
      EXPECT_EQ(dm->recipient, 4u);
      seen.insert(seen.end(), dm->data.begin(), dm->data.end());
    } else {
      FAIL() << "unexpected message " << int((*m)[0]);
    }
  }
  EXPECT_FALSE(await(w));
  EXPECT_TRUE(seen == data) << "the data arrived changed";
  EXPECT_LE(*requestAfter, 2u << 20) << "the request waited behind the data";
  auto r = await(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
}

TEST_F(FlowTest, ExtendedDataIsDiscardedButCreditedWhileNobodyReads) {
  std::uint32_t id = 0;
  auto out = streamOf(openSession(33, &id));

  // A whole window of standard error, nobody reading standard output: the
  // window must come back or the command would stall.
  Bytes m;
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
  auto n = readSome(*out, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "out\n");
  auto eof = readSome(*out, buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().is(errEOF()));
  EXPECT_EQ(bufferOf(*out), 0u) << "drained at EOF, memory given back";
}

TEST_F(FlowTest, ManyChannelsKeepTheirOwnWindows) {
  auto l = listen(5000);
  constexpr int kChannels = 8;
  std::vector<std::shared_ptr<ChannelConn>> conns;
  std::vector<std::uint32_t> ids(kChannels);
  for (int i = 0; i < kChannels; ++i) conns.push_back(acceptOne(*l, 100 + i, 5000, &ids[i]));
  // Each channel gets a full window's worth; interleaved by packet.
  for (std::size_t off = 0; off < window(); off += 32768) {
    for (int i = 0; i < kChannels; ++i) {
      peer->sendData(ids[i], pattern(32768, static_cast<std::uint32_t>(i * 1000 + off)));
    }
  }
  for (int i = 0; i < kChannels; ++i) {
    auto got = loop.call(readExactly(*conns[i], window()));
    std::vector<std::uint8_t> want;
    for (std::size_t off = 0; off < window(); off += 32768) {
      auto p = pattern(32768, static_cast<std::uint32_t>(i * 1000 + off));
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(got == want) << "channel " << i << " read other bytes than its own";
  }
  EXPECT_FALSE(ended()) << endedWith().text();
}

}  // namespace
}  // namespace drel::ssh::testing
