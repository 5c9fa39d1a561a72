#include "sdk/base/text.h"

#include <gtest/gtest.h>

#include <climits>

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\x85z", R"("a\x85z")"},                // lone continuation byte
      {"\xc2\x85", R"("\u0085")"},              // C1 control, valid UTF-8
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"ci-runner\n", R"("ci-runner\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Duration, Table) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {300ms, "300ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2718281828ns, "2.718281828s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {Duration(LLONG_MIN), "-2562047h47m16.854775808s"},
      {Duration(LLONG_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationString(c.d), c.want) << c.d.count();
}

TEST(Format, Verbs) {
  const Error e = Error::make("boom");
  EXPECT_EQ(format("%s|%d|%v|%q|%%", {"a b", -42, e, "x\"y"}), R"(a b|-42|boom|"x\"y"|%)");
  EXPECT_EQ(format("%v %s", {Error{}, 1500ms}), "<nil> 1.5s");
  EXPECT_EQ(format("%d", {std::uint32_t{4000000000u}}), "4000000000");
  EXPECT_EQ(format("%s %s", {"only"}), "only %!s(MISSING)");
}

}  // namespace
}  // namespace drel
