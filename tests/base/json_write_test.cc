/*
 * Checks the exact text of the JSON output, first token by token, then for a whole document. The
 * helpers str and num append one value to an empty string, so each table row compares a single
 * token, quotes included. The number checks also parse the text again, since a short form is only
 * right if it gives back the same double. The last test drives one JSONWriter through nested
 * objects and arrays, ends with take(), and then uses the same writer again.
 */
#include "sdk/base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace drel {
namespace {

std::string str(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  appendJSONNumber(out, v);
  return out;
}

TEST(JSONWrite, Strings) {
  // The input is a std::string because one row starts with a NUL byte and has to carry its length,
  // 4. In invalid UTF-8 each bad byte gives its own U+FFFD (ef bf bd): the three surrogate bytes
  // become three of them.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xaa",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xaa\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JSONWrite, Numbers) {
  // Plain digits are expected from 1e-6 up to below 1e21, an exponent outside that: 1e20 is
  // written out, 1e21 is not. 9007199254740993 is 2^53 + 1, which no double holds, so the literal
  // is already ...992 before the call.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2, "2"},
      {2.5, "2.5"},
      {0.949, "0.949"},
      {0.95, "0.95"},
      {1.25, "1.25"},
      {2.718281828, "2.718281828"},
      {300, "300"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.in;
}

TEST(JSONWrite, NumbersReadBackExactly) {
  // The shortest form must still be the same double.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-9, 123456.789e300, 4.35, 1e22 / 3};
  for (double v : values) {
    const auto text = num(v);
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
  }
}

TEST(JSONWrite, ObjectsKeepOrderAndOmitEmpty) {
  JSONWriter w;
  w.beginObject();
  w.field("z", "last first");
  // An omitted field must leave neither its key nor a stray comma: "n" is followed directly by "f"
  // in the result.
  w.fieldOmitEmpty("empty", std::string_view());
  w.field("n", std::int64_t{-42});
  w.fieldOmitEmpty("zero", std::int64_t{0});
  w.fieldOmitEmpty("zerof", 0.0);
  w.fieldOmitEmpty("f", 2.5);
  w.field("b", true);
  const std::vector<std::string> none, two = {"10.0.0.0/8", "<x>"};
  w.fieldOmitEmpty("none", none);
  w.field("list", two);
  w.field("emptylist", none);
  w.key("nested");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.null();
  w.beginObject();
  w.field("a", std::int64_t{1});
  w.endObject();
  w.endArray();
  w.key("<k>");
  // 2^64 - 1 does not fit a signed 64-bit integer, and a double would round it to ...616.
  w.unsignedInteger(18446744073709551615ull);
  w.endObject();
  EXPECT_EQ(w.take(),
            R"({"z":"last first","n":-42,"f":2.5,"b":true,"list":["10.0.0.0/8","\u003cx\u003e"],)"
            R"("emptylist":[],"nested":[{},null,{"a":1}],"\u003ck\u003e":18446744073709551615})");

  // After take() the writer starts over.
  w.beginArray();
  w.string("a");
  w.boolean(false);
  w.endArray();
  EXPECT_EQ(w.take(), R"(["a",false])");
}

}  // namespace
}  // namespace drel
