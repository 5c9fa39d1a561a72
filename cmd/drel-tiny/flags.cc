/*
 * Reads command-line arguments into variables that the caller owns, and writes the listing that
 * goes with errors and help requests. Flags are added first, each with a holder; parse then calls
 * parseOne until the flags end or one fails, and parseOne finds the holder by name and gives it
 * the text. Integer text goes through parseInt for sign and range, and parseUnsigned for base and
 * digits. Failures pass through fail, which prints before parse decides whether to end the
 * process.
 */
#include "cmd/drel-tiny/flags.h"

#include <algorithm>
#include <limits>

#include "sdk/base/text.h"

namespace drel::cli {

namespace {

// Sets bit 0x20, which turns A-Z into a-z. Other characters may change too, but a result within
// a-z can only come from a letter.
constexpr char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Whether the underscores of a literal stand only between digits, or
// between the base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct Unsigned {
  std::uint64_t value = 0;
  Error err;
};

// The magnitude of an unsigned literal; base 0 reads the prefixes. A value
// that overflows is refused as out of range at once, as the digits come.
Unsigned parseUnsigned(std::string_view s, int base) {
  if (s.empty()) return {0, errParse()};
  const std::string_view whole = s;
  const bool literal = base == 0;
  if (literal) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it. A bare 0x falls to the octal branch, where x
      // has the value 33 and is refused.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  // The smallest n whose product with the base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, above the maximum of
  // 18446744073709551615.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / ubase + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    std::uint64_t d;
    if (c == '_' && literal) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
    } else {
      return {0, errParse()};
    }
    if (d >= ubase) return {0, errParse()};
    if (n >= cutoff) return {0, errRange()};
    n *= ubase;
    // Adding the digit can still wrap. For 18446744073709551616 the last step adds 6 to
    // 18446744073709551610 and gives 0, which is less than n.
    const std::uint64_t next = n + d;
    if (next < n) return {0, errRange()};
    n = next;
  }
  // The check needs the text with its prefix, hence whole. It comes last, so a value out of range
  // is reported as such even with misplaced underscores.
  if (underscores && !underscoreOK(whole)) return {0, errParse()};
  return {n, {}};
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto hit = s.find(from, pos);
    // When hit is npos, the length is cut to what remains. An empty from would keep pos from
    // advancing.
    out.append(s.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

std::string_view kindWord(FlagKind k) {
  switch (k) {
    case FlagKind::text:
      return "string";
    case FlagKind::integer:
      return "int";
    case FlagKind::list:
      return "value";
  }
  return "value";
}

std::string_view emptyText(FlagKind k) {
  return k == FlagKind::integer ? "0" : "";
}

}  // namespace

const Error& errParse() {
  static const Error e = Error::make("parse error");
  return e;
}

const Error& errRange() {
  static const Error e = Error::make("value out of range");
  return e;
}

const Error& errHelp() {
  static const Error e = Error::make("flag: help requested");
  return e;
}

Result<std::int64_t> parseInt(std::string_view s, int base) {
  if (s.empty()) return errParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const auto u = parseUnsigned(s, base);
  if (u.err) return u.err;
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without one.
  if (neg ? u.value > cutoff : u.value >= cutoff) return errRange();
  // Two's complement: negating 2^63 gives the smallest value.
  return static_cast<std::int64_t>(neg ? 0 - u.value : u.value);
}

Error TextFlag::set(std::string_view text) {
  target_->assign(text);
  return {};
}

Error IntFlag::set(std::string_view text) {
  // Base 0 lets users write 0x10 for 16, and makes 010 mean 8. On an error the target keeps its
  // earlier value.
  auto v = parseInt(text, 0);
  if (!v.ok()) return v.error();
  *target_ = *v;
  return {};
}

FlagSet::FlagSet(std::string name, Mode mode, Writer output, std::function<void(int)> exit)
    : name_(std::move(name)), mode_(mode), output_(std::move(output)), exit_(std::move(exit)) {}

Error FlagSet::add(std::shared_ptr<FlagValue> value, std::string name, std::string usage) {
  // parseOne could never reach such names: it cuts at the first '=', and takes a further dash as a
  // syntax error.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    return Error::make(format("flag %q cannot be written as -name=value", {name}));
  }
  if (flags_.count(name) != 0) return Error::make("flag redefined: " + name);
  Flag f{name, std::move(usage), std::move(value), {}};
  f.defValue = f.value->text();
  flags_.emplace(std::move(name), std::move(f));
  return {};
}

// The target is written before add checks the name, so it holds def even when adding fails. The
// holder keeps the bare pointer, so the target must outlive its use.
Error FlagSet::addText(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  return add(std::make_shared<TextFlag>(target), std::move(name), std::move(usage));
}

Error FlagSet::addInt(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  return add(std::make_shared<IntFlag>(target), std::move(name), std::move(usage));
}

Error FlagSet::addSecret(std::string* target, std::string name, std::string usage) {
  target->clear();
  return add(std::make_shared<TextFlag>(target, true), std::move(name), std::move(usage));
}

Error FlagSet::parse(std::vector<std::string> args) {
  args_ = std::move(args);
  next_ = 0;
  Error err;
  while (parseOne(err)) {
  }
  // Taken arguments are dropped in one step, because parseOne addresses them by index. With -n 5
  // x, next_ ends at 2 and only x remains.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (err && mode_ == Mode::exitOnError && exit_) exit_(err.is(errHelp()) ? 0 : 2);
  return err;
}

// False has two meanings, told apart by err: the flags ended if it is unset, and parsing failed or
// help was asked for if it is set.
bool FlagSet::parseOne(Error& err) {
  if (next_ >= args_.size()) return false;
  const std::string& arg = args_[next_];
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and goes away
      ++next_;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail("bad flag syntax: " + shown(arg));
    return false;
  }
  ++next_;
  bool hasValue = false;
  std::string value;
  // Only the first '=' divides, so -a=b=c gives a the value b=c, and -a= gives it an empty value,
  // which counts as provided.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested after the lookup, so a set that defines its own help or h flag gets the value instead
    // of the listing.
    if (name == "help" || name == "h") {
      usage();
      err = errHelp();
    } else {
      err = fail("flag provided but not defined: -" + name);
    }
    return false;
  }
  if (!hasValue && next_ < args_.size()) {
    // The next argument is taken whatever it looks like: in -a -b, the text -b becomes the value
    // of a.
    value = args_[next_++];
    hasValue = true;
  }
  if (!hasValue) {
    err = fail("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = it->second.value->set(value)) {
    err = fail(format("invalid value %q for flag -%s: %v", {value, name, e}));
    return false;
  }
  return true;
}

std::string FlagSet::shown(const std::string& arg) const {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return arg;
  // The dashes are skipped whatever their number: with a secret flag token, ---token=abc is shown
  // as ---token=... in the message.
  const auto start = std::min(arg.find_first_not_of('-'), eq);
  const auto it = flags_.find(arg.substr(start, eq - start));
  if (it == flags_.end() || !it->second.value->secret()) return arg;
  return arg.substr(0, eq + 1) + "...";
}

Error FlagSet::fail(std::string message) {
  output_(message + "\n");
  usage();
  return Error::make(std::move(message));
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
  } else {
    output_(listing());
  }
}

void FlagSet::visitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) fn(flag);
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    const FlagKind kind = f.value->kind();
    out += "  -" + name + " ";
    out += kindWord(kind);
    out += "\n    \t" + replaceAll(f.usage, "\n", "\n    \t");
    // A default of 0 for an integer, or of empty text, is left out. An integer flag with default
    // 80 ends its entry with (default 80).
    if (f.defValue != emptyText(kind) && !f.value->secret()) {
      out += " (default " + (kind == FlagKind::text ? quote(f.defValue) : f.defValue) + ")";
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::listing() const {
  return "Usage of " + name_ + ":\n" + defaults();
}

void printVisibleFlags(const FlagSet& set, const std::vector<std::string>& hidden) {
  // The second set shares the holders, and add reads their text again, which is how current values
  // become the defaults. Secrecy travels with the holder.
  FlagSet visible(set.name(), FlagSet::Mode::reportOnly, set.output());
  set.visitAll([&](const Flag& f) {
    if (std::find(hidden.begin(), hidden.end(), f.name) == hidden.end()) {
      // The name was valid in the original set, so adding cannot fail.
      (void)visible.add(f.value, f.name, f.usage);
    }
  });
  set.output()(visible.listing());
}

}  // namespace drel::cli
