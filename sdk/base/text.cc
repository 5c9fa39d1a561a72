#include "sdk/base/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sdk/base/printable_table.h"
#include "sdk/base/utf8.h"

namespace drel {

namespace {

// Whether cp lies in one of the sorted, disjoint, inclusive ranges.
template <class T, std::size_t N>
bool inRanges(const T (&ranges)[N][2], char32_t cp) {
  const auto* r = std::partition_point(std::begin(ranges), std::end(ranges),
                                       [cp](const T(&range)[2]) { return range[1] < cp; });
  return r != std::end(ranges) && (*r)[0] <= cp;
}

void appendHex(std::string& out, const char* prefix, unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
  out += buf;
}

// quote()'s escape of a code point.
void appendEscape(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else if (c < 0x10000) {
        appendHex(out, "\\u", c, 4);
      } else {
        appendHex(out, "\\U", c, 8);
      }
  }
}

// Appends s, with each character that `shown(c, rest)` refuses (rest: s
// from that character on) escaped as quote() escapes it, and each byte
// that is not valid UTF-8 as \xhh.
template <class Shown>
void appendEscaped(std::string& out, std::string_view s, Shown shown) {
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (!d.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (shown(d.cp, s)) {
      out.append(s.substr(0, d.size));
    } else {
      appendEscape(out, d.cp);
    }
    s.remove_prefix(d.size);
  }
}

// Writes v/10^prec with its fraction, dropping trailing zeros, into the
// buffer that ends at `end`, and returns the new start. Like the standard
// duration form: 1500000 with prec 6 is "1.5".
char* fmtFrac(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* fmtInt(char* end, std::uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  if (cp <= 0xFFFF) return inRanges(unicode::kPrintable16, cp);
  return inRanges(unicode::kPrintable32, cp);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(
      out, s, [](char32_t c, std::string_view) { return c != '"' && c != '\\' && isPrintable(c); });
  out.push_back('"');
  return out;
}

std::string terminalText(std::string_view s, bool lines) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, [lines](char32_t c, std::string_view rest) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    return !control || c == '\t' ||
           (lines && (c == '\n' || (c == '\r' && rest.substr(1, 1) == "\n")));
  });
  return out;
}

std::string durationString(Duration d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const std::int64_t n = d.count();
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    *--w = 's';
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign, U+00B5, in UTF-8.
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    w = fmtFrac(w, u, 9);
    w = fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

namespace {

std::string render(std::string_view fmt, std::initializer_list<FmtArg> args, Error* wrapped,
                   int* nwrapped) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    switch (a.type()) {
      case FmtArg::Type::str:
        out += verb == 'q' ? quote(a.str()) : std::string(a.str());
        break;
      case FmtArg::Type::i64:
        out += std::to_string(a.i64());
        break;
      case FmtArg::Type::u64:
        out += std::to_string(a.u64());
        break;
      case FmtArg::Type::dur:
        out += durationString(Duration(a.i64()));
        break;
      case FmtArg::Type::err:
        out += verb == 'q' ? quote(a.err().text()) : a.err().text();
        if (verb == 'w' && wrapped != nullptr && *nwrapped < 2) wrapped[(*nwrapped)++] = a.err();
        break;
    }
  }
  return out;
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return render(fmt, args, nullptr, nullptr);
}

Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  Error causes[2];
  int n = 0;
  std::string msg = render(fmt, args, causes, &n);
  if (n == 0) return Error::make(std::move(msg));
  return Error::wrap(std::move(msg), causes[0], causes[1]);
}

}  // namespace drel
