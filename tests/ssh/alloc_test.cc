// The data path allocates nothing per packet: neither our code nor
// libcrypto, once a cipher is keyed and the buffers have their size. Every
// allocation of this test binary is counted, libcrypto's included.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/packet.h"
#include "tests/ssh/alloc_count.h"
#include "tests/ssh/loop_conn.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using testing::allocationCount;
using testing::LoopConn;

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

TEST_P(AeadSuite, SealAndOpenAllocateNothing) {
  const KeySizes ks = keySizes(GetParam(), "");
  DirectionKeys keys;
  keys.iv.assign(ks.iv, 1);
  keys.key.assign(ks.key, 2);
  LoopConn loop(8 << 20);
  PacketWriter w(loop);
  PacketReader r(loop);
  auto seal = newCipher(GetParam(), "", keys, true);
  auto open = newCipher(GetParam(), "", keys, false);
  ASSERT_TRUE(seal.ok() && open.ok());
  w.setCipher(std::move(*seal));
  r.setCipher(std::move(*open));
  const Bytes payload(32 * 1024 + 9, 0x5a);
  Bytes got;
  got.reserve(64 * 1024);
  // The first packet sets up libcrypto's random generator for the padding.
  ASSERT_FALSE(w.write(payload));
  ASSERT_FALSE(r.read(got));
  const long before = allocationCount();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(w.write(payload));
    ASSERT_FALSE(r.read(got));
  }
  EXPECT_EQ(allocationCount() - before, 0);
  EXPECT_EQ(got, payload);
}

INSTANTIATE_TEST_SUITE_P(Allocation, AeadSuite,
                         ::testing::Values("chacha20-poly1305@openssh.com",
                                           "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"),
                         [](const auto& p) {
                           std::string n = p.param.substr(0, p.param.find('@'));
                           for (auto& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// Through the transport against sshd: requests out, replies in.
TEST(Allocation, TransportRoundTripsAllocateNothing) {
  auto srv = test::Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto t = testing::dialServer(**srv, testing::configFor(**srv));
  ASSERT_TRUE(t.ok()) << t.error().text();
  const Bytes request = testing::keepaliveRequest();
  Bytes in;
  in.reserve(64 * 1024);
  // Warm up, and let the server's own global request go by.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::roundTrip(**t).ok());
  const long before = allocationCount();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE((*t)->writePacket(request));
    ASSERT_FALSE((*t)->readPacket(in));
    ASSERT_EQ(in[0], 82);
  }
  EXPECT_EQ(allocationCount() - before, 0);
}

}  // namespace
}  // namespace drel::ssh
