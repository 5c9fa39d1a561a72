#include "cmd/drel-tiny/flags.h"

#include <gtest/gtest.h>

#include <climits>

#include "cmd/drel-tiny/settings.h"
#include "fake_process.h"

namespace drel::cli {
namespace {

// A set with two text flags and an integer flag, in either mode.
struct Fixture {
  FakeProcess fp;
  Process proc = fp.process();
  std::string s = "keep", d;
  std::int64_t n = 0;
  FlagSet set;

  explicit Fixture(FlagSet::Mode mode = FlagSet::Mode::reportOnly)
      : set("demo", mode, proc.err, proc.exit) {
    EXPECT_FALSE(set.addText(&s, "s", "keep", "subdomain"));
    EXPECT_FALSE(set.addText(&d, "d", "", "domain"));
    EXPECT_FALSE(set.addInt(&n, "n", 0, "number"));
  }
};

constexpr const char* kListing =
    "Usage of demo:\n"
    "  -d string\n    \tdomain\n"
    "  -n int\n    \tnumber\n"
    "  -s string\n    \tsubdomain (default \"keep\")\n";

TEST(FlagSyntax, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string wantError;  // empty: parsing succeeds
    std::string wantS = "keep";
    std::vector<std::string> wantRest = {};
    std::int64_t wantN = 0;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-"}, "", "keep", {"-"}},
      {{"x", "-s", "a"}, "", "keep", {"x", "-s", "a"}},
      {{"--", "-x"}, "", "keep", {"-x"}},
      {{"--", "--", "-s", "a"}, "", "keep", {"--", "-s", "a"}},
      {{"--s=demo"}, "", "demo"},
      {{"-s", "demo"}, "", "demo"},
      {{"--s", "demo", "rest"}, "", "demo", {"rest"}},
      {{"-s="}, "", ""},
      {{"-s=a=b"}, "", "a=b"},
      {{"-s", "-d"}, "", "-d"},
      {{"-s", "a", "-s", "b"}, "", "b"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-S", "a"}, "flag provided but not defined: -S"},
      {{"-s", "a", "--bad"}, "flag provided but not defined: -bad", "a"},
      {{"-n", "0x10"}, "", "keep", {}, 16},
      {{"-n=-1"}, "", "keep", {}, -1},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "\"1\"\n"}, "invalid value \"\\\"1\\\"\\n\" for flag -n: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Error err = f.set.parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << label << ": " << err.text();
      EXPECT_EQ(f.fp.err, "") << label;
      EXPECT_EQ(f.set.args(), c.wantRest) << label;
    } else {
      EXPECT_EQ(err.text(), c.wantError) << label;
      EXPECT_EQ(f.fp.err, c.wantError + "\n" + kListing) << label;
    }
    EXPECT_EQ(f.s, c.wantS) << label;
    EXPECT_EQ(f.n, c.wantN) << label;
    EXPECT_TRUE(f.fp.exits.empty()) << label;
  }
}

TEST(FlagSyntax, HelpPrintsOnlyTheListing) {
  for (const auto& arg : {"-h", "-help", "--h", "--help", "--help=yes", "-h=", "-help=x=y"}) {
    for (const auto mode : {FlagSet::Mode::reportOnly, FlagSet::Mode::exitOnError}) {
      Fixture f(mode);
      const Error err = f.set.parse({"-s", "seen", arg, "-s", "unseen"});
      EXPECT_TRUE(err.is(errHelp())) << arg;
      // The default listing shows the defaults given when the flags were
      // added, and parsing stops at the request.
      EXPECT_EQ(f.fp.err, kListing) << arg;
      EXPECT_EQ(f.s, "seen") << arg;
      const std::vector<int> wantExits =
          mode == FlagSet::Mode::exitOnError ? std::vector<int>{0} : std::vector<int>{};
      EXPECT_EQ(f.fp.exits, wantExits) << arg;
    }
  }
}

TEST(FlagSyntax, AFlagNamedHelpIsNoHelpRequest) {
  FakeProcess fp;
  std::string help;
  FlagSet set("x", FlagSet::Mode::reportOnly, fp.process().err);
  ASSERT_FALSE(set.addText(&help, "help", "", ""));
  EXPECT_FALSE(set.parse({"-help", "me"}));
  EXPECT_EQ(help, "me");
  EXPECT_EQ(fp.err, "");
}

TEST(FlagSyntax, ExitOnErrorEndsWithTwoAndOnlyOnErrors) {
  Fixture ok(FlagSet::Mode::exitOnError);
  EXPECT_FALSE(ok.set.parse({"-s", "a", "pos"}));
  EXPECT_TRUE(ok.fp.exits.empty());

  Fixture bad(FlagSet::Mode::exitOnError);
  EXPECT_TRUE(bad.set.parse({"-nope"}));
  EXPECT_EQ(bad.fp.exits, std::vector<int>{2});
  EXPECT_EQ(bad.fp.err, std::string("flag provided but not defined: -nope\n") + kListing);
}

TEST(FlagSyntax, ParseKeepsStateAcrossCallsAndReplacesRemainingArgs) {
  Fixture f;
  ASSERT_FALSE(f.set.parse({"-s", "a", "x", "y"}));
  EXPECT_EQ(f.set.args(), (std::vector<std::string>{"x", "y"}));
  ASSERT_FALSE(f.set.parse({"-n", "3"}));
  EXPECT_TRUE(f.set.args().empty());
  EXPECT_EQ(f.s, "a");
  EXPECT_EQ(f.n, 3);
}

TEST(FlagSet, AddRefusesTakenAndUnwritableNames) {
  FakeProcess fp;
  std::string v;
  FlagSet set("x", FlagSet::Mode::reportOnly, fp.process().err);
  EXPECT_FALSE(set.addText(&v, "a", "", ""));
  EXPECT_EQ(set.addText(&v, "a", "", "").text(), "flag redefined: a");
  for (const auto& name : {"", "-a", "a=b"}) EXPECT_TRUE(set.addText(&v, name, "", "")) << name;
}

TEST(ParseInt, LiteralTable) {
  struct Case {
    std::string in;
    std::int64_t want;
    const Error* err;
  } cases[] = {
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"010", 8, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B11", 3, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"0_7", 7, nullptr},
      {"0", 0, nullptr},
      {"+5", 5, nullptr},
      {"-0x10", -16, nullptr},
      {"9223372036854775807", LLONG_MAX, nullptr},
      {"-9223372036854775808", LLONG_MIN, nullptr},
      {"-0x8000000000000000", LLONG_MIN, nullptr},
      {"08", 0, &errParse()},
      {"0b2", 0, &errParse()},
      {"0x", 0, &errParse()},
      {"0x1g", 0, &errParse()},
      {"1e3", 0, &errParse()},
      {"1__0", 0, &errParse()},
      {"_1", 0, &errParse()},
      {"1_", 0, &errParse()},
      {"0x_", 0, &errParse()},
      {"", 0, &errParse()},
      {"+", 0, &errParse()},
      {"-", 0, &errParse()},
      {"+-1", 0, &errParse()},
      {" 1", 0, &errParse()},
      {"1 ", 0, &errParse()},
      {"\xef\xbc\x91", 0, &errParse()},  // fullwidth digit one
      {"9223372036854775808", 0, &errRange()},
      {"-9223372036854775809", 0, &errRange()},
      {"18446744073709551616", 0, &errRange()},
      {"0x1_0000_0000_0000_0000", 0, &errRange()},
      // An overflow is reported as soon as the digits overflow.
      {"99999999999999999999x", 0, &errRange()},
  };
  for (const auto& c : cases) {
    const auto got = parseInt(c.in, 0);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_TRUE(got.error().is(*c.err)) << c.in << ": " << got.error().text();
    }
  }
}

TEST(ParseInt, DecimalOnly) {
  struct Case {
    std::string in;
    std::int64_t want;
    const Error* err;
  } cases[] = {
      {"2", 2, nullptr},       {"+7", 7, nullptr},
      {"-3", -3, nullptr},     {"010", 10, nullptr},
      {"0x2", 0, &errParse()}, {"1_000", 0, &errParse()},
      {"two", 0, &errParse()}, {"9223372036854775808", 0, &errRange()},
  };
  for (const auto& c : cases) {
    const auto got = parseInt(c.in, 10);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_TRUE(got.error().is(*c.err)) << c.in << ": " << got.error().text();
    }
  }
}

TEST(Listing, EntriesInByteOrderWithDefaultsThatDifferFromEmpty) {
  FakeProcess fp;
  std::string empty, text, multi;
  std::int64_t zero = 0, two = 0;
  std::vector<std::string> list{"10.0.0.0/8", "192.168.0.0/16"}, none;
  FlagSet set("tcp", FlagSet::Mode::reportOnly, fp.process().err);
  ASSERT_FALSE(set.addText(&text, "log-format", "text", "output format: text or json"));
  ASSERT_FALSE(set.addText(&empty, "b", "", "empty default"));
  ASSERT_FALSE(set.addText(&multi, "Z", "say \"hi\"", "first line\nsecond line"));
  ASSERT_FALSE(set.addInt(&zero, "zero", 0, "int at zero"));
  ASSERT_FALSE(set.addInt(&two, "two", 2, "int at two"));
  ASSERT_FALSE(set.add(std::make_shared<EnvListFlag>(&list), "cidr", "a list"));
  ASSERT_FALSE(set.add(std::make_shared<EnvListFlag>(&none), "cidr-none", "an empty list"));
  ASSERT_FALSE(set.add(std::make_shared<EnvListFlag>(nullptr), "cidr_nil", "no list at all"));

  EXPECT_EQ(set.listing(),
            "Usage of tcp:\n"
            "  -Z string\n    \tfirst line\n    \tsecond line (default \"say \\\"hi\\\"\")\n"
            "  -b string\n    \tempty default\n"
            "  -cidr value\n    \ta list (default 10.0.0.0/8,192.168.0.0/16)\n"
            "  -cidr-none value\n    \tan empty list\n"
            "  -cidr_nil value\n    \tno list at all\n"
            "  -log-format string\n    \toutput format: text or json (default \"text\")\n"
            "  -two int\n    \tint at two (default 2)\n"
            "  -zero int\n    \tint at zero\n");
}

TEST(Listing, PrintVisibleFlagsHidesAndShowsCurrentValues) {
  FakeProcess fp;
  std::string s, l;
  std::int64_t n = 0;
  FlagSet set("http", FlagSet::Mode::reportOnly, fp.process().err);
  ASSERT_FALSE(set.addText(&s, "s", "", "reserved subdomain"));
  ASSERT_FALSE(set.addText(&l, "l", "eu", ""));
  ASSERT_FALSE(set.addInt(&n, "n", 0, "number"));
  set.setUsage([&set] { printVisibleFlags(set, {"l"}); });

  ASSERT_TRUE(set.parse({"-s", "demo", "-n", "0b11", "-l", "us", "-h"}).is(errHelp()));
  EXPECT_EQ(fp.err,
            "Usage of http:\n"
            "  -n int\n    \tnumber (default 3)\n"
            "  -s string\n    \treserved subdomain (default \"demo\")\n");
  // The listing leaves the set's own defaults alone.
  set.visitAll([](const Flag& f) {
    if (f.name == "s") {
      EXPECT_EQ(f.defValue, "");
    }
  });
}

TEST(Listing, SecretValuesAreNeverShown) {
  FakeProcess fp;
  std::string key;
  FlagSet set("http", FlagSet::Mode::reportOnly, fp.process().err);
  ASSERT_FALSE(set.addSecret(&key, "api-key", "the key"));
  set.setUsage([&set] { printVisibleFlags(set, {}); });

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-api-key", "k3y-s3cr3t", "-h"},
           {"-api-key=k3y-s3cr3t", "---api-key=k3y-s3cr3t"},
       }) {
    fp.err.clear();
    EXPECT_TRUE(set.parse(args));
    EXPECT_EQ(key, "k3y-s3cr3t");
    EXPECT_EQ(fp.err.find("k3y"), std::string::npos) << fp.err;
    EXPECT_NE(fp.err.find("  -api-key string\n    \tthe key\n"), std::string::npos) << fp.err;
  }
  EXPECT_EQ(fp.err.substr(0, fp.err.find('\n')), "bad flag syntax: ---api-key=...");
}

}  // namespace
}  // namespace drel::cli
