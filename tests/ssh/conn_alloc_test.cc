// The channel data path allocates nothing per packet: once a forwarded
// connection has carried some data, moving more through it both ways (our
// reads and writes, window adjusts, the reader task, the transport)
// allocates nothing. Every allocation of this test binary is counted.

#include <gtest/gtest.h>

#include "sdk/base/socket.h"
#include "sdk/ssh/client.h"
#include "tests/ssh/alloc_count.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using testing::allocationCount;
using namespace std::chrono_literals;

void readFull(Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    ASSERT_TRUE(n.ok()) << n.error().text();
    got += *n;
  }
}

TEST(ConnAllocation, ForwardedDataBothWaysAllocatesNothing) {
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto t = testing::dialServer(**srv, testing::configFor(**srv));
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto client = startClient(std::move(*t));
  auto l = client->listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto pub = dialTcp((*l)->addr().address, 5s);
  ASSERT_TRUE(pub.ok()) << pub.error().text();
  auto fwd = (*l)->accept();
  ASSERT_TRUE(fwd.ok()) << fwd.error().text();

  // Ping-pong in 32 KiB pieces on this one task: 2 MiB to warm up (buffers
  // take their size, window adjusts go out), then 8 MiB counted.
  std::vector<std::uint8_t> out(32 * 1024, 0x5a), in(32 * 1024);
  auto exchange = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_FALSE((*pub)->write(out));
      readFull(**fwd, in);
      ASSERT_FALSE((*fwd)->write(out));
      readFull(**pub, in);
    }
  };
  ASSERT_NO_FATAL_FAILURE(exchange(64));
  const long before = allocationCount();
  ASSERT_NO_FATAL_FAILURE(exchange(256));
  EXPECT_EQ(allocationCount() - before, 0);
  EXPECT_EQ(in, out);
  client->close();
}

}  // namespace
}  // namespace drel::ssh
