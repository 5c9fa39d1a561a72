// Packet protection: every cipher and MAC carries packets of every size
// through our own sealer and opener, any changed byte is caught, and the
// reader reuses the caller's buffer.

#include "sdk/ssh/packet.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cctype>

#include "sdk/ssh/algorithms.h"
#include "tests/ssh/loop_conn.h"

namespace drel::ssh {
namespace {

using testing::LoopConn;

Bytes random(std::size_t n) {
  Bytes b(n);
  if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

DirectionKeys keysFor(const KeySizes& k, std::uint8_t seed) {
  DirectionKeys d;
  d.iv = random(k.iv);
  d.key = random(k.key);
  d.macKey = random(k.macKey);
  if (!d.key.empty()) d.key[0] = seed;
  return d;
}

struct Suite {
  std::string cipher;
  std::string mac;
};

std::vector<Suite> suites() {
  std::vector<Suite> out;
  for (const auto& c : defaultAlgorithms().ciphers) {
    if (isAeadCipher(c)) {
      out.push_back({c, ""});
      continue;
    }
    for (const auto& m : defaultAlgorithms().macs) out.push_back({c, m});
  }
  return out;
}

void PrintTo(const Suite& s, std::ostream* os) {
  *os << s.cipher << "+" << s.mac;
}

class Protection : public ::testing::TestWithParam<Suite> {
 protected:
  // A writer and a reader over one loop, keyed alike.
  void SetUp() override {
    const auto& s = GetParam();
    keys_ = keysFor(keySizes(s.cipher, s.mac), 1);
    auto seal = newCipher(s.cipher, s.mac, keys_, true);
    ASSERT_TRUE(seal.ok()) << seal.error().text();
    writer_.setCipher(std::move(*seal));
    reader_.setCipher(opener());
  }

  // A fresh opener for the stream from its start.
  std::unique_ptr<PacketCipher> opener() {
    auto open = newCipher(GetParam().cipher, GetParam().mac, keys_, false);
    EXPECT_TRUE(open.ok()) << open.error().text();
    return open.ok() ? std::move(*open) : nullptr;
  }

  DirectionKeys keys_;
  LoopConn loop_;
  PacketWriter writer_{loop_};
  PacketReader reader_{loop_};
};

TEST_P(Protection, CarriesPacketsOfEverySize) {
  const std::size_t sizes[] = {1,  2,   7,    8,    9,     15,    16,         17,
                               31, 100, 1000, 4096, 32768, 65536, kMaxPayload};
  std::vector<Bytes> sent;
  for (std::size_t n : sizes) {
    sent.push_back(random(n));
    ASSERT_FALSE(writer_.write(sent.back()));
  }
  Bytes got;
  for (const auto& want : sent) {
    ASSERT_FALSE(reader_.read(got)) << "packet of " << want.size();
    ASSERT_EQ(got, want);
  }
  EXPECT_EQ(reader_.nextSeq(), writer_.nextSeq());
  EXPECT_EQ(reader_.traffic().packets, std::size(sizes));
  EXPECT_EQ(reader_.traffic().bytes, writer_.traffic().bytes);
  EXPECT_TRUE(reader_.read(got).is(errEOF()));
}

TEST_P(Protection, CatchesAnyChangedByte) {
  const Bytes first = random(40);
  ASSERT_FALSE(writer_.write(first));
  const std::size_t start = loop_.data().size();
  ASSERT_FALSE(writer_.write(random(100)));
  const std::size_t size = loop_.data().size() - start;
  // Every position of the second packet: length, padding, payload, tag.
  for (std::size_t pos = 0; pos < size; ++pos) {
    SCOPED_TRACE(pos);
    LoopConn copy;
    copy.data() = loop_.data();
    copy.data()[start + pos] ^= 0x40;
    PacketReader r(copy);
    r.setCipher(opener());
    Bytes got;
    ASSERT_FALSE(r.read(got));
    EXPECT_EQ(got, first);
    EXPECT_TRUE(r.read(got)) << "a changed byte went unnoticed";
  }
}

TEST_P(Protection, ReusesTheCallersBuffer) {
  for (int i = 0; i < 50; ++i)
    ASSERT_FALSE(writer_.write(random(static_cast<std::size_t>(100 + i))));
  Bytes got;
  got.reserve(1024);
  const auto* storage = got.data();
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(reader_.read(got));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(100 + i));
  }
  EXPECT_EQ(got.data(), storage);
}

TEST_P(Protection, JoinsAHeadAndABodyIntoOnePayload) {
  struct Split {
    std::size_t head;
    std::size_t body;
  };
  const Split splits[] = {{9, 0}, {0, 5}, {9, 1}, {9, 32768}, {1, kMaxPayload - 1}};
  std::vector<Bytes> sent;
  for (const auto& s : splits) {
    const Bytes head = random(s.head);
    const Bytes body = random(s.body);
    ASSERT_FALSE(writer_.write(head, body));
    sent.push_back(head);
    sent.back().insert(sent.back().end(), body.begin(), body.end());
  }
  for (const auto& want : sent) {
    ByteView got;
    ASSERT_FALSE(reader_.read(got)) << "packet of " << want.size();
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  }
  EXPECT_EQ(reader_.nextSeq(), writer_.nextSeq());
}

TEST_P(Protection, RefusesMessagesItCannotSend) {
  EXPECT_TRUE(writer_.write({}));
  EXPECT_TRUE(writer_.write({}, {}));
  EXPECT_TRUE(writer_.write(Bytes(kMaxPayload + 1)));
  EXPECT_TRUE(writer_.write(Bytes(1), Bytes(kMaxPayload)));
  EXPECT_TRUE(loop_.data().empty());
  EXPECT_EQ(writer_.nextSeq(), 0u);
}

// The hook runs before each read of the stream, not before each packet:
// packets that arrived together are handed out without one.
TEST(PacketReader, CallsTheHookOnlyWhenItMustReadTheStream) {
  LoopConn loop;
  PacketWriter w(loop);
  const Bytes payloads[] = {random(10), random(3000), random(1)};
  for (const auto& p : payloads) ASSERT_FALSE(w.write(p));
  PacketReader r(loop);
  int hooks = 0;
  r.setBeforeRead([&] { ++hooks; });
  for (const auto& want : payloads) {
    ByteView got;
    ASSERT_FALSE(r.read(got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  }
  EXPECT_EQ(hooks, 1);
  ByteView got;
  EXPECT_TRUE(r.read(got).is(errEOF()));
  EXPECT_EQ(hooks, 2);
}

INSTANTIATE_TEST_SUITE_P(Packet, Protection, ::testing::ValuesIn(suites()), [](const auto& p) {
  std::string n = p.param.cipher + "_" + p.param.mac;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

}  // namespace
}  // namespace drel::ssh
