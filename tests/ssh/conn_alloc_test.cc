// The data path of a forwarded connection allocates nothing per packet:
// once a connection has carried some data, moving more through it both
// ways (decryption, the channel, window adjusts, the write path,
// encryption, the loop's own operations) allocates nothing on the event
// loop when the channel is spliced to a socket, the program's path. A
// channel read and written as a stream takes its receive buffer when data
// comes and gives it back once drained, so it allocates that buffer about
// once per burst and nothing else. The loop thread's allocations are
// counted, libcrypto's included; the test's thread plays the public client
// and the local service with blocking sockets.

#include <gtest/gtest.h>

#include "sdk/base/net.h"
#include "sdk/base/text.h"
#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/splice.h"
#include "tests/ssh/alloc_count.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/servers.h"

namespace drel::ssh {
namespace {

using testing::threadAllocationCount;
using namespace std::chrono_literals;

// Before anything else uses libcrypto.
const bool hooked = testing::countLibcryptoAllocations();

// Accepts the server's keys only.
ClientConfig configFor(const test::TestServer& srv) {
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& line : srv.hostKeys()) {
    auto k = PublicKey::parseAuthorizedKey(line);
    if (k.ok()) blobs.push_back(k->blob());
  }
  ClientConfig cfg;
  cfg.user = srv.user();
  cfg.password = [pw = srv.password()] { return pw; };
  cfg.hostKeyCallback = [blobs](std::string_view dialed, const NetAddr&,
                                const PublicKey& key) -> Error {
    for (const auto& b : blobs) {
      if (b == key.blob()) return {};
    }
    return Error::make(format("test: host key not pinned for %s", {dialed}));
  };
  return cfg;
}

Awaitable<Result<std::shared_ptr<Client>>> connect(std::string address, ClientConfig config) {
  auto sock = co_await dialTcp(address, 5s);
  if (!sock.ok()) co_return sock.error();
  auto r = co_await (clientHandshake(std::move(*sock), address, config) || sleepFor(10s));
  if (r.index() == 1) co_return Error::make("handshake: no answer within 10s");
  auto& t = std::get<0>(r);
  if (!t.ok()) co_return t.error();
  co_return std::make_shared<Client>(std::move(*t));
}

// The forwarded channel joined to the local service's socket.
Awaitable<void> spliced(std::shared_ptr<Channel> ch, Socket sock) {
  co_await splice(*ch, sock);
  ch->close();
}

// The forwarded channel as a stream that echoes what it reads.
Awaitable<void> echoed(std::shared_ptr<Channel> ch) {
  ChannelConn c(std::move(ch), {}, {});
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await c.read(buf);
    if (!n.ok()) co_return;
    if (co_await c.write({buf.data(), *n})) co_return;
  }
}

void readFull(test::Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    ASSERT_TRUE(n.ok()) << "after " << got << " bytes: " << n.error().text();
    got += *n;
  }
}

TEST(ConnAllocation, ForwardedDataBothWaysAllocatesNothingButAStreamsBuffer) {
  ASSERT_TRUE(hooked);
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  test::LoopThread loop;
  auto c = loop.call(connect((*srv)->address(), configFor(**srv)));
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto client = loop.keep(std::move(*c));
  auto running = loop.spawn(client->run());
  auto l = loop.call(client->listenTcp("127.0.0.1:0"));
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto listener = loop.keep(std::move(*l));
  const std::string publicAddr = loop.run([&] { return listener->addr().address; });

  for (bool splicing : {true, false}) {
    SCOPED_TRACE(splicing ? "spliced to a socket" : "read and written as a stream");
    auto pub = test::dialTcp(publicAddr, 5s);
    ASSERT_TRUE(pub.ok()) << pub.error().text();
    auto fwd = loop.call(listener->accept());
    ASSERT_TRUE(fwd.ok()) << fwd.error().text();
    std::future<void> path;
    test::ConnPtr local;  // the local service, when spliced
    if (splicing) {
      auto [sock, end] = test::socketPair(loop.executor());
      local = end;
      path = loop.spawn(spliced(std::move(fwd->channel), std::move(sock)));
    } else {
      path = loop.spawn(echoed(std::move(fwd->channel)));
    }

    // Ping-pong in 32 KiB pieces: 2 MiB to warm up (buffers take their
    // size, window adjusts go out), then 8 MiB counted.
    std::vector<std::uint8_t> out(32 * 1024, 0x5a), in(32 * 1024);
    auto exchange = [&](int rounds) {
      for (int i = 0; i < rounds; ++i) {
        ASSERT_FALSE((*pub)->write(out));
        if (local) {
          ASSERT_NO_FATAL_FAILURE(readFull(*local, in));
          ASSERT_FALSE(local->write(out));
        }
        ASSERT_NO_FATAL_FAILURE(readFull(**pub, in));
      }
    };
    constexpr int kRounds = 256;
    ASSERT_NO_FATAL_FAILURE(exchange(64));
    const long before = loop.run([] { return threadAllocationCount(); });
    ASSERT_NO_FATAL_FAILURE(exchange(kRounds));
    const long allocations = loop.run([] { return threadAllocationCount(); }) - before;
    if (splicing) {
      EXPECT_EQ(allocations, 0) << "allocations on the loop while 16 MiB went through";
    } else {
      // About one receive buffer per burst (each round is one, now and then
      // arriving in two pieces with the buffer drained in between); a
      // per-packet allocation would be several per round.
      EXPECT_LE(allocations, kRounds + kRounds / 4)
          << "allocations on the loop while 16 MiB went through";
    }
    EXPECT_EQ(in, out);

    (*pub)->close();
    if (local) local->close();
    test::await(path);
  }
  loop.run([&] { client->close(); });
  test::await(running);
}

}  // namespace
}  // namespace drel::ssh
