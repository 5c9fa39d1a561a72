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

// Remote text reaches a terminal without anything that the terminal would
// take as a command: escape sequences (retitling, clearing), carriage
// returns that overwrite a line, 8-bit controls and stray bytes that some
// terminals read as such. Messages keep their lines; nothing else changes.
TEST(TerminalText, EscapesWhatATerminalWouldObey) {
  struct Case {
    std::string in;
    bool lines;
    std::string want;
  } cases[] = {
      {"Welcome!\nSecond line", true, "Welcome!\nSecond line"},
      {"Welcome!\nSecond line", false, R"(Welcome!\nSecond line)"},
      {"\x1b]0;owned\x07 title", true, R"(\x1b]0;owned\a title)"},
      {"\x1b[2J\x1b[H", true, R"(\x1b[2J\x1b[H)"},
      {"line\r\nnext", true, "line\r\nnext"},
      {"line\r\nnext", false, R"(line\r\nnext)"},
      {"fake\rreal", true, R"(fake\rreal)"},
      {"ends in\r", true, R"(ends in\r)"},
      {std::string("nul\0bs\b\x7f", 8), true, R"(nul\x00bs\b\x7f)"},
      {"\u009b2J and \u009d0;t\u009c", true, R"(\u009b2J and \u009d0;t\u009c)"},
      {std::string("\x9b") + "2J", true, R"(\x9b2J)"},  // a lone byte that 8-bit terminals obey
      {"\xc2\x85", true, R"(\u0085)"},                  // next line, a C1 control too
      {"col\tumns", false, "col\tumns"},
      {"back\\slash \"quotes\" caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0", false,
       "back\\slash \"quotes\" caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalText(c.in, c.lines), c.want) << quote(c.in) << (c.lines ? " (lines)" : "");
  }
}

// Which code points quote() shows as they are, at the edges of what
// Unicode 15.0 assigns: letters, marks, numbers, punctuation, symbols and
// the ASCII space are printable; controls, format characters, private use,
// separators other than the ASCII space and unassigned code points (the
// non-characters among them) are escaped.
TEST(Quote, PrintableByUnicodeCategory) {
  const struct {
    char32_t cp;
    bool printable;
    const char* what;
  } cases[] = {
      {0x0020, true, "space (Zs)"},
      {0x007E, true, "tilde (Sm)"},
      {0x007F, false, "delete (Cc)"},
      {0x009F, false, "C1 control (Cc)"},
      {0x00A0, false, "no-break space (Zs, not ASCII)"},
      {0x00A1, true, "inverted exclamation mark (Po)"},
      {0x00AD, false, "soft hyphen (Cf)"},
      {0x0377, true, "last letter before the gap (Ll)"},
      {0x0378, false, "unassigned"},
      {0x0379, false, "unassigned"},
      {0x037A, true, "ypogegrammeni (Lm)"},
      {0x0530, false, "unassigned"},
      {0x0600, false, "Arabic number sign (Cf)"},
      {0x0CF3, true, "Kannada sign, new in 15.0 (Mc)"},
      {0x1680, false, "ogham space mark (Zs)"},
      {0x2000, false, "en quad (Zs)"},
      {0x200B, false, "zero width space (Cf)"},
      {0x2028, false, "line separator (Zl)"},
      {0x2029, false, "paragraph separator (Zp)"},
      {0x2065, false, "unassigned"},
      {0x3000, false, "ideographic space (Zs)"},
      {0x4DBF, true, "last of CJK extension A (Lo, a range)"},
      {0xE000, false, "private use (Co)"},
      {0xF8FF, false, "private use (Co)"},
      {0xFDCF, true, "Arabic ligature (So)"},
      {0xFDD0, false, "non-character"},
      {0xFFFD, true, "replacement character (So)"},
      {0xFFFE, false, "non-character"},
      {0x10000, true, "Linear B syllable (Lo)"},
      {0x1000C, false, "unassigned"},
      {0x1F600, true, "grinning face (So)"},
      {0x1F6DB, false, "unassigned"},
      {0x1F6DC, true, "wireless, new in 15.0 (So)"},
      {0x2A6DF, true, "last of CJK extension B (Lo)"},
      {0x2A6E0, false, "unassigned"},
      {0x2FFFF, false, "non-character"},
      {0x31350, true, "first of CJK extension H, new in 15.0 (Lo)"},
      {0x323AF, true, "last of CJK extension H (Lo)"},
      {0x323B0, false, "unassigned"},
      {0xE0001, false, "language tag (Cf)"},
      {0xE0100, true, "variation selector 17 (Mn)"},
      {0xE01EF, true, "variation selector 256 (Mn)"},
      {0xE01F0, false, "unassigned"},
      {0xF0000, false, "private use (Co)"},
      {0x10FFFF, false, "non-character"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintable(c.cp), c.printable)
        << std::hex << "U+" << static_cast<unsigned long>(c.cp) << " " << c.what;
  }
  // How quote() writes the ones it escapes.
  EXPECT_EQ(quote("\xcd\xb8"), R"("\u0378")");
  EXPECT_EQ(quote("\xf0\x90\x80\x8c"), R"("\U0001000c")");
  EXPECT_EQ(quote("\xf0\x9f\x9b\x9c"), "\"\xf0\x9f\x9b\x9c\"");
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
