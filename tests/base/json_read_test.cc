#include "sdk/base/json_read.h"

#include <gtest/gtest.h>

#include <optional>

namespace drel {
namespace {

struct Item {
  std::string key;
};

// A record with one field of every kind the reader supports.
struct Rec {
  std::string type = "untouched";
  std::int64_t expires = -1;
  std::uint32_t port = 7;
  bool flag = false;
  std::vector<Item> items = {{"old"}};

  Error decode(std::string_view text) {
    JSONReader r(text, "Rec");
    r.read("type", type);
    r.read("expires_in", expires);
    r.read("port", port);
    r.read("flag", flag);
    r.readArray("items", items, [](JSONReader& e, Item& out) { e.read("key", out.key); });
    return r.error();
  }
};

TEST(JSONRead, FieldsAndAbsence) {
  Rec r;
  ASSERT_FALSE(r.decode(R"( {"extra":{"deep":[1,2]},"port":443,"type":"terminate",)"
                        R"("flag":true,"expires_in":-600,"items":[{"key":"a"},null,{"x":1}]} )"
                        "\n\t"));
  EXPECT_EQ(r.type, "terminate");
  EXPECT_EQ(r.expires, -600);
  EXPECT_EQ(r.port, 443u);
  EXPECT_TRUE(r.flag);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].key, "a");
  EXPECT_EQ(r.items[1].key, "");
  EXPECT_EQ(r.items[2].key, "");

  // Missing keys and null leave fields alone; a bare null is an empty record.
  for (const char* text :
       {"{}", R"({"type":null,"expires_in":null,"items":null})", "null", " null "}) {
    Rec e;
    ASSERT_FALSE(e.decode(text)) << text;
    EXPECT_EQ(e.type, "untouched") << text;
    EXPECT_EQ(e.expires, -1) << text;
    EXPECT_EQ(e.port, 7u) << text;
    ASSERT_EQ(e.items.size(), 1u) << text;
  }
}

TEST(JSONRead, KeyMatching) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"TYPE":"a"})", "a"},
      {R"({"Type":"a","type":"b"})", "b"},  // exact match wins, before or after
      {R"({"type":"b","TyPe":"a"})", "b"},
      {R"({"TYPE":"a","tYpE":"c"})", "c"},  // several folded matches: the last one
      {R"({"type":"a","type":"d"})", "d"},  // a repeated key: the last one
      {R"({"typ":"a","types":"b","type ":"c"})", "untouched"},
      {"{\"\xe2\x84\xaa\":\"k\"}", "untouched"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_FALSE(r.decode(c.text)) << c.text;
    EXPECT_EQ(r.type, c.want) << c.text;
  }

  // The Kelvin sign folds to "k", the long s to "s".
  JSONReader r(
      "{\"\xe2\x84\xaa"
      "ey\":\"kelvin\",\"\xc5\xbf"
      "ize\":\"long s\"}",
      "T");
  std::string key, size;
  r.read("key", key);
  r.read("size", size);
  EXPECT_EQ(key, "kelvin");
  EXPECT_EQ(size, "long s");
}

TEST(JSONRead, NumberRanges) {
  struct Case {
    std::string expires;
    std::optional<std::int64_t> want;  // nullopt: a type error
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"600", 600},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"600.5", std::nullopt},
      {"600.0", std::nullopt},
      {"6e2", std::nullopt},
      {"1E400", std::nullopt},
      {R"("600")", std::nullopt},
      {"true", std::nullopt},
      {"[600]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    Rec r;
    const auto text = R"({"expires_in":)" + c.expires + "}";
    const Error err = r.decode(text);
    if (c.want) {
      EXPECT_FALSE(err) << text << ": " << err.text();
      EXPECT_EQ(r.expires, *c.want) << text;
    } else {
      EXPECT_TRUE(err) << text;
      EXPECT_EQ(r.expires, -1) << text;
    }
  }

  struct UCase {
    std::string port;
    std::optional<std::uint32_t> want;
  } ucases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {R"("1")", std::nullopt},
  };
  for (const auto& c : ucases) {
    Rec r;
    const auto text = R"({"port":)" + c.port + "}";
    const Error err = r.decode(text);
    EXPECT_EQ(static_cast<bool>(err), !c.want) << text;
    EXPECT_EQ(r.port, c.want.value_or(7u)) << text;
  }
}

TEST(JSONRead, TypeErrorsKeepTheOtherFields) {
  Rec r;
  const Error err = r.decode(
      R"({"type":"x","expires_in":"600","port":9,"flag":1,"items":[{"key":5},7,{"key":"k"}]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(json: cannot unmarshal string into field expires_in of type int64)");
  EXPECT_EQ(r.type, "x");
  EXPECT_EQ(r.expires, -1);
  EXPECT_EQ(r.port, 9u);  // decoded although it comes after the failure
  EXPECT_FALSE(r.flag);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[2].key, "k");

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"type":5})", "json: cannot unmarshal number 5 into field type of type string"},
      {R"({"expires_in":600.5})",
       "json: cannot unmarshal number 600.5 into field expires_in of type int64"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"items":{"key":"a"}})", "json: cannot unmarshal object into field items of type array"},
      {R"({"items":["a"]})", "json: cannot unmarshal string into field items of type object"},
      {R"({"items":[{"key":[]}]})",
       "json: cannot unmarshal array into field items.key of type string"},
      {R"([{"type":"a"}])", "json: cannot unmarshal array into value of type Rec"},
      {R"("type")", "json: cannot unmarshal string into value of type Rec"},
      {"42", "json: cannot unmarshal number into value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec e;
    EXPECT_EQ(e.decode(c.text).text(), c.want) << c.text;
  }
}

TEST(JSONRead, SyntaxErrors) {
  const char* cases[] = {
      "",
      "   ",
      "<html><body>oops</body></html>",
      R"({"type":"a"} x)",
      "{}{}",
      R"({"a":1,})",
      R"({"type":"a")",
      "nul",
      "{'a':1}",
      "// c\n{}",
      "\xef\xbb\xbf{}",  // a byte-order mark is no white space
  };
  for (const char* text : cases) {
    Rec r;
    const Error err = r.decode(text);
    ASSERT_TRUE(err) << text;
    EXPECT_TRUE(err.text().starts_with("json: syntax error at offset ")) << err.text();
    EXPECT_EQ(r.type, "untouched") << text;
  }
  Rec r;
  EXPECT_EQ(r.decode("").text(), "json: syntax error at offset 1: unexpected end of input");
}

TEST(JSONRead, InvalidUTF8BecomesReplacement) {
  Rec r;
  ASSERT_FALSE(r.decode("{\"type\":\"a\xff\xc3z\"}"));
  EXPECT_EQ(r.type, "a\xef\xbf\xbd\xef\xbf\xbdz");
}

// An escaped surrogate without its other half is no character: it reads
// as U+FFFD, in values and keys, and the rest of the text still decodes.
TEST(JSONRead, LoneSurrogatesReadAsReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string type;
  } cases[] = {
      {R"({"type":"a\ud800b"})", "a" + fffd + "b"},
      {R"({"type":"\uDBFF"})", fffd},
      {R"({"type":"\udc00x"})", fffd + "x"},
      {R"({"type":"\ud800\ud800"})", fffd + fffd},
      {R"({"type":"\udc00\ud800"})", fffd + fffd},
      {R"({"type":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},  // a pair stays one character
      {R"({"type":"\\ud800"})", R"(\ud800)"},              // an escaped backslash
      {R"({"x\udfff":"\ud800","type":"t"})", "t"},
      {R"({"type":"\ud800","expires_in":-1,"port":1,"flag":true})", fffd},
  };
  for (const auto& c : cases) {
    Rec r;
    const Error err = r.decode(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(r.type, c.type) << c.text;
  }
  // Offsets in errors are those of the text as it came.
  Rec r;
  EXPECT_EQ(r.decode(R"({"type":"\ud800",})").text(), Rec().decode(R"({"type":"\u0041",})").text());
}

TEST(JSONRead, DeepNestingIsNoCrash) {
  // An unknown key holding very deep nesting must neither overflow the
  // stack nor fail the record.
  const std::size_t depth = 200000;
  std::string text =
      R"({"type":"t","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Rec r;
  ASSERT_FALSE(r.decode(text));
  EXPECT_EQ(r.type, "t");
}

}  // namespace
}  // namespace drel
