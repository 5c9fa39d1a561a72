// Packet protection: every cipher and MAC carries packets of every size
// through our own sealer and opener, any changed byte is caught, the
// reader takes the stream in pieces of any size, and a packet built in
// place reads back like one sealed whole.

#include "sdk/ssh/packet.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

#include "sdk/ssh/algorithms.h"

namespace drel::ssh {
namespace {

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

// The bytes a writer sealed, handed to a reader in pieces; after them,
// `zeros` more bytes of zeros (a stream that goes on).
struct Stream {
  Buffer sealed;
  std::size_t zeros = 0;
  std::size_t fed = 0;

  // Gives the reader up to `piece` more bytes; false when there are none.
  bool feed(PacketReader& r, std::size_t piece = std::numeric_limits<std::size_t>::max()) {
    const std::size_t total = sealed.size() + zeros;
    if (fed == total) return false;
    auto space = r.space();
    EXPECT_FALSE(space.empty());
    // The sealed bytes first, the zeros only once the reader wants more.
    const std::size_t end = fed < sealed.size() ? sealed.size() : total;
    const std::size_t n = std::min({space.size(), piece, end - fed});
    if (fed < sealed.size()) {
      std::memcpy(space.data(), sealed.data() + fed, n);
    } else {
      std::memset(space.data(), 0, n);
    }
    r.received(n);
    fed += n;
    return true;
  }

  // The next payload, feeding the reader as it needs; nullopt at the end
  // of the stream.
  Result<std::optional<Bytes>> next(PacketReader& r,
                                    std::size_t piece = std::numeric_limits<std::size_t>::max()) {
    for (;;) {
      ByteView payload;
      auto got = r.next(payload);
      if (!got.ok()) return got.error();
      if (*got) return std::optional<Bytes>(Bytes(payload.begin(), payload.end()));
      if (!feed(r, piece)) return std::optional<Bytes>();
    }
  }
};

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
  // A writer and a reader of one stream, keyed alike.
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
  Stream stream_;
  PacketWriter writer_;
  PacketReader reader_;
};

const std::size_t kSizes[] = {1,  2,   7,    8,    9,     15,    16,         17,
                              31, 100, 1000, 4096, 32768, 65536, kMaxPayload};

TEST_P(Protection, CarriesPacketsOfEverySize) {
  std::vector<Bytes> sent;
  for (std::size_t n : kSizes) {
    sent.push_back(random(n));
    ASSERT_FALSE(writer_.append(stream_.sealed, sent.back()));
  }
  for (const auto& want : sent) {
    auto got = stream_.next(reader_);
    ASSERT_TRUE(got.ok()) << "packet of " << want.size() << ": " << got.error().text();
    ASSERT_TRUE(*got) << "packet of " << want.size() << " missing";
    ASSERT_EQ(**got, want);
  }
  EXPECT_EQ(reader_.nextSeq(), writer_.nextSeq());
  EXPECT_EQ(reader_.traffic().packets, std::size(kSizes));
  EXPECT_EQ(reader_.traffic().bytes, writer_.traffic().bytes);
  EXPECT_EQ(writer_.traffic().bytes, stream_.sealed.size());
  auto end = stream_.next(reader_);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end) << "a packet out of nothing";
  EXPECT_EQ(reader_.buffered(), 0u);
}

TEST_P(Protection, TakesTheStreamInPiecesOfAnySize) {
  std::vector<Bytes> sent;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : kSizes) {
      sent.push_back(random(n));
      ASSERT_FALSE(writer_.append(stream_.sealed, sent.back()));
    }
  }
  // Pieces from one byte to more than a packet, in an order that repeats.
  std::uint32_t seed = 7;
  for (const auto& want : sent) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = seed % 3 == 0 ? 1 + seed % 64 : 1 + seed % 300000;
    auto got = stream_.next(reader_, piece);
    ASSERT_TRUE(got.ok()) << "packet of " << want.size() << ": " << got.error().text();
    ASSERT_TRUE(*got) << "packet of " << want.size() << " missing";
    ASSERT_EQ(**got, want);
  }
  EXPECT_EQ(reader_.nextSeq(), writer_.nextSeq());
}

TEST_P(Protection, CatchesAnyChangedByte) {
  const Bytes first = random(40);
  ASSERT_FALSE(writer_.append(stream_.sealed, first));
  const std::size_t start = stream_.sealed.size();
  ASSERT_FALSE(writer_.append(stream_.sealed, random(100)));
  const std::size_t size = stream_.sealed.size() - start;
  // Every position of the second packet: length, padding, payload, tag.
  for (std::size_t pos = 0; pos < size; ++pos) {
    SCOPED_TRACE(pos);
    Stream changed;
    changed.sealed.append(stream_.sealed.view());
    changed.sealed.data()[start + pos] ^= 0x40;
    // A length made larger waits for more bytes: the stream goes on.
    changed.zeros = kMaxPacketLength + 64;
    PacketReader r;
    r.setCipher(opener());
    auto got = changed.next(r);
    ASSERT_TRUE(got.ok() && *got) << "the first packet was lost";
    EXPECT_EQ(**got, first);
    got = changed.next(r);
    EXPECT_FALSE(got.ok()) << "a changed byte went unnoticed";
  }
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
    ASSERT_FALSE(writer_.append(stream_.sealed, head, body));
    sent.push_back(head);
    sent.back().insert(sent.back().end(), body.begin(), body.end());
  }
  for (const auto& want : sent) {
    auto got = stream_.next(reader_);
    ASSERT_TRUE(got.ok() && *got) << "packet of " << want.size();
    ASSERT_EQ(**got, want);
  }
  EXPECT_EQ(reader_.nextSeq(), writer_.nextSeq());
}

// A packet built in place (room for the largest body, filled in part)
// reads back like one sealed whole; a dropped one leaves no trace.
TEST_P(Protection, BuildsAPacketInPlace) {
  const Bytes head = random(9);
  const Bytes body = random(1000);
  auto room = writer_.open(stream_.sealed, head, 32768);
  ASSERT_GE(room.size(), body.size());
  std::memcpy(room.data(), body.data(), body.size());
  ASSERT_FALSE(writer_.seal(stream_.sealed, body.size()));
  const std::size_t size = stream_.sealed.size();
  writer_.open(stream_.sealed, head, 32768);
  writer_.drop(stream_.sealed);
  EXPECT_EQ(stream_.sealed.size(), size);
  EXPECT_EQ(writer_.nextSeq(), 1u);
  const Bytes last = random(20);
  ASSERT_FALSE(writer_.append(stream_.sealed, last));

  Bytes want = head;
  want.insert(want.end(), body.begin(), body.end());
  for (const auto& w : {want, last}) {
    auto got = stream_.next(reader_);
    ASSERT_TRUE(got.ok() && *got) << "packet of " << w.size();
    EXPECT_EQ(**got, w);
  }
}

TEST_P(Protection, RefusesMessagesItCannotSend) {
  EXPECT_TRUE(writer_.append(stream_.sealed, {}));
  EXPECT_TRUE(writer_.append(stream_.sealed, {}, {}));
  EXPECT_TRUE(writer_.append(stream_.sealed, Bytes(kMaxPayload + 1)));
  EXPECT_TRUE(writer_.append(stream_.sealed, Bytes(1), Bytes(kMaxPayload)));
  writer_.open(stream_.sealed, Bytes(1), kMaxPayload);
  EXPECT_TRUE(writer_.seal(stream_.sealed, kMaxPayload));
  EXPECT_TRUE(stream_.sealed.empty());
  EXPECT_EQ(writer_.nextSeq(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Packet, Protection, ::testing::ValuesIn(suites()), [](const auto& p) {
  std::string n = p.param.cipher + "_" + p.param.mac;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

// Packets that came in one read are all handed out before the reader
// needs more input.
TEST(PacketReader, HandsOutPacketsThatCameTogetherWithoutMoreInput) {
  PacketWriter w;
  Stream s;
  const Bytes payloads[] = {random(10), random(3000), random(1)};
  for (const auto& p : payloads) ASSERT_FALSE(w.append(s.sealed, p));
  PacketReader r;
  ASSERT_TRUE(s.feed(r));
  ASSERT_EQ(s.fed, s.sealed.size()) << "the whole stream in one piece";
  for (const auto& want : payloads) {
    ByteView got;
    auto ok = r.next(got);
    ASSERT_TRUE(ok.ok() && *ok) << "packet of " << want.size() << " not handed out";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  }
  ByteView got;
  auto more = r.next(got);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
}

}  // namespace
}  // namespace drel::ssh
