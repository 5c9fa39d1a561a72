#pragma once
// The text forms that users see: the quoted form of a string (%q) and the
// duration form, plus a small printf for the verbs %s %d %v %q %w that error
// messages use.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <drel/error.h>
#include <drel/time.h>

namespace drel {

// The string in double quotes. `"` and `\` get a backslash; bell, backspace,
// form feed, line feed, carriage return, tab and vertical tab become \a \b
// \f \n \r \t \v; other control bytes and bytes that are not valid UTF-8
// become \xhh; other non-printable code points become \uhhhh or \Uhhhhhhhh;
// printable characters, non-ASCII ones included, stay as they are.
std::string quote(std::string_view s);

// Text from outside (a node's banner, a control plane's message) made safe
// for a terminal: control characters (C0 but tab, DEL, C1) and bytes that
// are not valid UTF-8 are escaped as quote() escapes them ("\x1b",
// "\r", "\u009b", "\xff"), so that no escape sequence reaches the
// terminal. With `lines`, line feeds stay, and so does a carriage return
// right before one. Everything else stays as it is, backslashes and
// quotes included, and no quotes are added.
std::string terminalText(std::string_view s, bool lines);

// True when the code point is printable in the sense of quote(): letters,
// marks, numbers, punctuation, symbols and the ASCII space, as Unicode
// 15.0 assigns them (sdk/base/printable_table.h, made by
// scripts/gen-printable). Unassigned code points are not printable.
bool isPrintable(char32_t cp);

// The duration form: "0s", "300ms", "1.5µs", "1m30s", "1h0m0s", "-2s".
std::string durationString(Duration d);

// One argument of format(). Strings, integers, durations and errors.
class FmtArg {
 public:
  enum class Type { str, i64, u64, dur, err };
  FmtArg(std::string_view s) : type_(Type::str), s_(s) {}    // NOLINT
  FmtArg(const std::string& s) : type_(Type::str), s_(s) {}  // NOLINT
  FmtArg(const char* s) : type_(Type::str), s_(s) {}         // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I>, int> = 0>
  FmtArg(I v) : type_(Type::i64), i_(v) {}  // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_signed_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) : type_(Type::u64), u_(v) {}  // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : type_(Type::dur), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  FmtArg(const Error& e) : type_(Type::err), e_(&e) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  std::int64_t i64() const { return i_; }
  std::uint64_t u64() const { return u_; }
  const Error& err() const { return *e_; }

 private:
  Type type_;
  std::string_view s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  const Error* e_ = nullptr;
};

// printf with the verbs %s (text, duration form, error text), %d (integer),
// %v (like %s; "<nil>" for an absent error), %q (quoted text), %w (error
// text) and %%.
std::string format(std::string_view fmt, std::initializer_list<FmtArg> args);

// A new error with the formatted message that wraps the errors given to %w
// (at most two).
Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args);

}  // namespace drel
