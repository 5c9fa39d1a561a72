// The wire types: malformed input never reads past the buffer, and every
// failure leaves the reader failed.

#include "sdk/ssh/wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace drel::ssh {
namespace {

// Takes ints so that 0xff and 'a' can stand in one braced list without narrowing errors; each
// value is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// One row of the table: read gets a fresh reader over input and returns what the wire call
// returned, which must be false.
struct Malformed {
  const char* name;
  Bytes input;
  std::function<bool(WireReader&)> read;
};

std::vector<Malformed> malformed() {
  // The shared readers drop what they read, since only the verdict counts for malformed input.
  auto str = [](WireReader& r) {
    ByteView v;
    return r.string(v);
  };
  auto mp = [](WireReader& r) {
    ByteView v;
    return r.mpint(v);
  };
  auto names = [](WireReader& r) {
    std::vector<std::string> v;
    return r.nameList(v);
  };
  // The string lengths go from one byte too many (2 announced, 1 there) to 0xffffffff. Added to an
  // offset of 4 in 32 bits, that one would wrap round to 3 and slip past a bounds check. In
  // NegativeMpint the single byte 0x80 has its top bit set, which makes an SSH mpint negative.
  return {
      {"EmptyByte",
       {},
       [](WireReader& r) {
         std::uint8_t v;
         return r.byte(v);
       }},
      {"ShortUint32", bytes({0, 0, 1}),
       [](WireReader& r) {
         std::uint32_t v;
         return r.uint32(v);
       }},
      {"ShortUint64", bytes({0, 0, 0, 0, 0, 0, 1}),
       [](WireReader& r) {
         std::uint64_t v;
         return r.uint64(v);
       }},
      {"StringLengthTruncated", bytes({0, 0}), str},
      {"StringBeyondBuffer", bytes({0, 0, 0, 5, 'a', 'b'}), str},
      {"StringHugeLength", bytes({0xff, 0xff, 0xff, 0xff, 'a'}), str},
      {"StringOneTooLong", bytes({0, 0, 0, 2, 'a'}), str},
      {"NegativeMpint", bytes({0, 0, 0, 1, 0x80}), mp},
      {"MpintBeyondBuffer", bytes({0, 0, 1, 0, 1}), mp},
      {"NameListEmptyName", bytes({0, 0, 0, 3, 'a', ',', ','}), names},
      {"NameListTrailingComma", bytes({0, 0, 0, 2, 'a', ','}), names},
      {"NameListLeadingComma", bytes({0, 0, 0, 2, ',', 'a'}), names},
      {"NameListSpace", bytes({0, 0, 0, 3, 'a', ' ', 'b'}), names},
      {"NameListControl", bytes({0, 0, 0, 2, 'a', 0x01}), names},
      {"NameListNonAscii", bytes({0, 0, 0, 2, 'a', 0xc3}), names},
      {"NameListHugeLength", bytes({0x7f, 0xff, 0xff, 0xff, 'a'}), names},
      {"RawBytesBeyondBuffer", bytes({1, 2, 3}),
       [](WireReader& r) {
         // Asks for four bytes where the input holds three.
         ByteView v;
         return r.bytes(4, v);
       }},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed; without it a failure would print the struct as raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) {
  *os << m.name;
}

class MalformedInput : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, FailsAndStaysFailed) {
  WireReader r(GetParam().input);
  EXPECT_FALSE(GetParam().read(r));
  EXPECT_FALSE(r.ok());
  // EmptyByte has no input left from the start, so done() has to take the failure into account and
  // not only the position.
  EXPECT_FALSE(r.done());
  // Later reads fail as well, even ones the rest of the input would allow.
  std::uint8_t b = 0;
  EXPECT_FALSE(r.byte(b));
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, MalformedInput, ::testing::ValuesIn(malformed()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Wire, ReadsWhatTheWriterWrote) {
  Bytes buf;
  WireWriter w(buf);
  w.byte(7);
  w.boolean(true);
  // The bytes of both integers differ from each other, so a byte order that only one side swaps
  // shows up.
  w.uint32(0xdeadbeef);
  w.uint64(0x0102030405060708ULL);
  w.string("hello");
  w.string("");
  w.nameList({"a", "bc", "d@e.f"});
  w.nameList({});

  WireReader r(buf);
  std::uint8_t b = 0;
  bool flag = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::string_view s1, s2;
  // n2 starts with an entry to prove that reading an empty list clears the vector.
  std::vector<std::string> n1, n2{"stale"};
  // && runs left to right and stops at the first failure, so the reads follow the order of the
  // writes above.
  ASSERT_TRUE(r.byte(b) && r.boolean(flag) && r.uint32(u32) && r.uint64(u64) && r.string(s1) &&
              r.string(s2) && r.nameList(n1) && r.nameList(n2));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(u32, 0xdeadbeefu);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  EXPECT_EQ(s1, "hello");
  EXPECT_EQ(s2, "");
  EXPECT_EQ(n1, (std::vector<std::string>{"a", "bc", "d@e.f"}));
  EXPECT_TRUE(n2.empty());
}

// An mpint is big-endian two's complement behind a four-byte length. 0x7f goes out as one byte,
// but 0x80 would read as negative and gets a zero byte in front, so its length is 2. Zero is the
// empty string.
TEST(Wire, MpintEncodingIsMinimalAndPositive) {
  struct Case {
    Bytes magnitude;
    Bytes wire;
  };
  const Case cases[] = {
      {{}, bytes({0, 0, 0, 0})},
      {bytes({0, 0}), bytes({0, 0, 0, 0})},
      {bytes({0x7f}), bytes({0, 0, 0, 1, 0x7f})},
      {bytes({0x80}), bytes({0, 0, 0, 2, 0, 0x80})},
      {bytes({0, 0, 0x12, 0x34}), bytes({0, 0, 0, 2, 0x12, 0x34})},
      {bytes({0xff, 0x01}), bytes({0, 0, 0, 3, 0, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    WireWriter(out).mpint(c.magnitude);
    EXPECT_EQ(out, c.wire);
    WireReader r(out);
    ByteView back;
    ASSERT_TRUE(r.mpint(back));
    // The reader returns the magnitude without the sign byte, so the expected value is the input
    // without its leading zeros: 00 00 12 34 becomes 12 34, and 00 00 becomes empty.
    Bytes stripped(c.magnitude.begin(), c.magnitude.end());
    while (!stripped.empty() && stripped.front() == 0) stripped.erase(stripped.begin());
    EXPECT_EQ(Bytes(back.begin(), back.end()), stripped);
  }
  // Leading zero bytes from other encoders are accepted and dropped.
  const Bytes padded = bytes({0, 0, 0, 3, 0, 0, 0x05});
  WireReader r(padded);
  ByteView v;
  ASSERT_TRUE(r.mpint(v));
  EXPECT_EQ(Bytes(v.begin(), v.end()), bytes({5}));
}

}  // namespace
}  // namespace drel::ssh
