// The packet path allocates nothing per packet: neither our code nor
// libcrypto, once a cipher is keyed and the buffers have their size. Every
// allocation of this test binary is counted, libcrypto's and Asio's
// included.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/packet.h"
#include "tests/ssh/alloc_count.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using testing::allocationCount;
using testing::TestLoop;

// Before anything else uses libcrypto.
const bool hooked = testing::countLibcryptoAllocations();

TEST(Allocation, BothCountersCount) {
  ASSERT_TRUE(hooked);
  long before = allocationCount();
  // Kept in a volatile, or the compiler may drop the unused pair.
  int* volatile p = new int(1);
  delete p;
  EXPECT_EQ(allocationCount() - before, 1);
  before = allocationCount();
  OPENSSL_free(OPENSSL_malloc(8));
  EXPECT_EQ(allocationCount() - before, 1);
}

class AeadSuite : public ::testing::TestWithParam<std::string> {};

// Seals a packet and reads it back through the reader.
bool sealAndOpen(PacketWriter& w, PacketReader& r, Buffer& wire, const Bytes& payload,
                 ByteView& got) {
  wire.clear();
  if (w.append(wire, payload)) return false;
  auto space = r.space();
  if (space.size() < wire.size()) return false;
  std::copy_n(wire.data(), wire.size(), space.data());
  r.received(wire.size());
  auto ok = r.next(got);
  return ok.ok() && *ok;
}

TEST_P(AeadSuite, SealAndOpenAllocateNothing) {
  const KeySizes ks = keySizes(GetParam(), "");
  DirectionKeys keys;
  keys.iv.assign(ks.iv, 1);
  keys.key.assign(ks.key, 2);
  PacketWriter w;
  PacketReader r;
  auto seal = newCipher(GetParam(), "", keys, true);
  auto open = newCipher(GetParam(), "", keys, false);
  ASSERT_TRUE(seal.ok() && open.ok());
  w.setCipher(std::move(*seal));
  r.setCipher(std::move(*open));
  const Bytes payload(32 * 1024 + 9, 0x5a);
  Buffer wire;
  wire.reserve(64 * 1024);
  ByteView got;
  // The first packet sets up libcrypto's random generator for the padding.
  ASSERT_TRUE(sealAndOpen(w, r, wire, payload, got));
  const long before = allocationCount();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sealAndOpen(w, r, wire, payload, got));
  EXPECT_EQ(allocationCount() - before, 0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin(), payload.end()));
}

INSTANTIATE_TEST_SUITE_P(Allocation, AeadSuite,
                         ::testing::Values("chacha20-poly1305@openssh.com",
                                           "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"),
                         [](const auto& p) {
                           std::string n = p.param.substr(0, p.param.find('@'));
                           for (auto& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// Requests out and replies in, n times, read the way the connection reads
// (poll, and fill when nothing is buffered) while the write loop runs;
// counts the allocations meanwhile.
Awaitable<Result<long>> countedRoundTrips(Transport& t, int n) {
  const Bytes request = testing::keepaliveRequest();
  const long before = allocationCount();
  for (int i = 0; i < n; ++i) {
    if (Error e = t.send(request)) co_return e;
    for (;;) {
      auto m = t.poll();
      if (!m.ok()) co_return m.error();
      if (*m) {
        if ((**m)[0] != 82) co_return Error::make("test: unexpected message");
        break;
      }
      if (Error e = co_await t.fill()) co_return e;
    }
  }
  co_return allocationCount() - before;
}

// Through the transport against sshd: requests out, replies in, each
// request waiting for its reply. Nothing is allocated per packet. The
// write loop goes idle between round trips, and its wake-up takes one of
// Asio's blocks anew about once a round trip (the recycled ones are of
// other sizes by then): that, and no more, is what a round trip costs.
TEST(Allocation, TransportRoundTripsAllocateNothingPerPacket) {
  constexpr int kRounds = 200;
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  TestLoop loop;
  auto t = loop.run(testing::dialServer(**srv, testing::configFor(**srv)));
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto writing = loop.spawn((*t)->writeLoop());
  // Warm up, and let the server's own global request go by.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.run(testing::roundTrip(**t)).ok());
  ASSERT_TRUE(loop.run(countedRoundTrips(**t, 20)).ok());
  auto counted = loop.run(countedRoundTrips(**t, kRounds));
  ASSERT_TRUE(counted.ok()) << counted.error().text();
  // An allocation per packet would be two more per round trip.
  EXPECT_LE(*counted, kRounds + kRounds / 4) << "allocations in 200 round trips (400 packets)";
  (*t)->close(errConnClosed());
  loop.wait(writing);
}

}  // namespace
}  // namespace drel::ssh
