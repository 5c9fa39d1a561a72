#include "cmd/drel-tiny/settings.h"

#include <gtest/gtest.h>

#include "fake_process.h"

namespace drel::cli {
namespace {

TEST(ClientName, Table) {
  struct Case {
    std::string suffix;
    std::string want;  // empty: refused
  } cases[] = {
      {"", "drel-tiny/0.2.1"},
      {"ci-runner", "drel-tiny-ci-runner/0.2.1"},
      {"-", "drel-tiny--/0.2.1"},
      {"0", "drel-tiny-0/0.2.1"},
      {std::string(32, 'a'), "drel-tiny-" + std::string(32, 'a') + "/0.2.1"},
      {std::string(33, 'a'), ""},
      {"CI", ""},
      {"ci runner", ""},
      {"ci_runner", ""},
      {"ci-runner\n", ""},
      {"caf\xc3\xa9", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    const auto got = clientName(c.suffix);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.suffix;
    } else {
      ASSERT_TRUE(got.ok()) << c.suffix;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(clientName("ci-runner\n").error().text(),
            "DREL_CLIENT_SUFFIX=\"ci-runner\\n\" must be 1-32 characters of a-z, 0-9 and -");
}

TEST(EnvList, Table) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"10.0.0.0/8,, 192.168.0.0/16 ,", {"10.0.0.0/8", "192.168.0.0/16"}},
      {",,,", {}},
      {" \t\n\v\f\r ", {}},
      // No-break space, ideographic space, line separator and NEL are white
      // space too; the inner blank stays.
      {"\xc2\xa0"
       "a b\xe3\x80\x80,\xe2\x80\xa8"
       "c\xc2\x85",
       {"a b", "c"}},
      // Invalid bytes are no white space.
      {" \xff ", {"\xff"}},
      {"\xe2\x80\x8b"
       "x",
       {"\xe2\x80\x8b"
        "x"}},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.env["LIST"] = c.value;
    EXPECT_EQ(envList("LIST", fp.process().getenv), c.want) << c.value;
  }
  FakeProcess unset;
  EXPECT_TRUE(envList("LIST", unset.process().getenv).empty());
}

TEST(EnvListFlag, FirstUseReplacesTheEnvironmentThenAppends) {
  std::vector<std::string> list{"10.0.0.0/8", "192.168.0.0/16"};
  EnvListFlag holder(&list);
  EXPECT_EQ(holder.text(), "10.0.0.0/8,192.168.0.0/16");
  EXPECT_FALSE(holder.set("1.2.3.0/24,5.6.7.0/24"));
  EXPECT_EQ(list, std::vector<std::string>{"1.2.3.0/24,5.6.7.0/24"});
  EXPECT_FALSE(holder.set(" 9.9.9.9/32 "));
  EXPECT_FALSE(holder.set(""));
  EXPECT_EQ(list, (std::vector<std::string>{"1.2.3.0/24,5.6.7.0/24", " 9.9.9.9/32 ", ""}));
  EXPECT_EQ(holder.text(), "1.2.3.0/24,5.6.7.0/24, 9.9.9.9/32 ,");
  EXPECT_EQ(EnvListFlag(nullptr).text(), "");
}

}  // namespace
}  // namespace drel::cli
