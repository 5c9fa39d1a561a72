// The data path allocates nothing per packet: neither our code nor
// libcrypto, once a cipher is keyed and the buffers have their size. Every
// allocation of this test binary is counted, libcrypto's included.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/packet.h"
#include "tests/ssh/ssh_fixture.h"

namespace {

std::atomic<long> allocations{0};

void* counted(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* cryptoMalloc(std::size_t n, const char*, int) {
  ++allocations;
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  ++allocations;
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) {
  std::free(p);
}

// Before anything else uses libcrypto.
const bool hooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace drel::ssh {
namespace {

// Written bytes come back as reads; the buffer is sized up front.
class LoopConn final : public Conn {
 public:
  LoopConn() { data_.reserve(8 << 20); }
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return errEOF();
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Error write(std::span<const std::uint8_t> d) override {
    data_.insert(data_.end(), d.begin(), d.end());
    return {};
  }
  Error close() override { return {}; }
  NetAddr localAddr() const override { return {}; }
  NetAddr remoteAddr() const override { return {}; }
  Error setDeadline(Deadline) override { return {}; }
  Error setReadDeadline(Deadline) override { return {}; }
  Error setWriteDeadline(Deadline) override { return {}; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

TEST(Allocation, BothCountersCount) {
  ASSERT_TRUE(hooked);
  long before = allocations.load();
  delete new int(1);
  EXPECT_EQ(allocations.load() - before, 1);
  before = allocations.load();
  OPENSSL_free(OPENSSL_malloc(8));
  EXPECT_EQ(allocations.load() - before, 1);
}

class AeadSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(AeadSuite, SealAndOpenAllocateNothing) {
  const KeySizes ks = keySizes(GetParam(), "");
  DirectionKeys keys;
  keys.iv.assign(ks.iv, 1);
  keys.key.assign(ks.key, 2);
  LoopConn loop;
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
  const long before = allocations.load();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(w.write(payload));
    ASSERT_FALSE(r.read(got));
  }
  EXPECT_EQ(allocations.load() - before, 0);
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
  const long before = allocations.load();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE((*t)->writePacket(request));
    ASSERT_FALSE((*t)->readPacket(in));
    ASSERT_EQ(in[0], 82);
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace drel::ssh
