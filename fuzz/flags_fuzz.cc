// The flag parser and its listing on arbitrary command lines, against a
// flag set like the run command's: a secret api-key, a hidden "l", text,
// integer and list flags, exit-on-error mode with an exit function that
// returns (as in the tests), and the listing of printVisibleFlags. The
// arguments are parsed the way the run command does, pass after pass
// around the positional arguments.
//
// Input: NUL-separated fields. The first byte picks the command (http or
// tcp); the rest of the first field is the environment's default (the
// subdomain for http, DREL_CIDR_ALLOW for tcp). Every further field is one
// argument, in which "$K" stands for a fresh secret marker "S3CR3T<n>!".
// Whatever the api-key flag ends up holding must never be shown: no marker
// in its value may appear in the output. Nor may the hidden flag's entry,
// found by its usage text, which no argument can hold.
//
// Integers: every argument also goes through parseInt, checked against
// std::from_chars.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/drel-tiny/flags.h"
#include "cmd/drel-tiny/settings.h"
#include "fuzz/check.h"

namespace {

using namespace drel;
using namespace drel::cli;
using drel::fuzz::check;

// The usage text of the hidden flag "l"; no argument can hold it.
constexpr std::string_view kHidden = "H1DD3N";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The markers in text: "S3CR3T<digits>!".
std::vector<std::string> markers(std::string_view text) {
  std::vector<std::string> out;
  for (auto at = text.find("S3CR3T"); at != std::string_view::npos;
       at = text.find("S3CR3T", at + 1)) {
    const auto end = text.find('!', at);
    if (end != std::string_view::npos) out.emplace_back(text.substr(at, end + 1 - at));
  }
  return out;
}

// parseInt against std::from_chars. Base 10 must agree in both directions;
// a literal that base 0 accepts must read the same with its underscores and
// prefix taken off.
void checkParseInt(std::string_view s) {
  const auto dec = parseInt(s, 10);
  std::string_view plain = s;
  if (plain.starts_with('+')) plain.remove_prefix(1);
  std::int64_t want = 0;
  const bool signOK = !(s.starts_with('+') && plain.starts_with('-'));
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), want);
  const bool whole = signOK && !plain.empty() && end == plain.data() + plain.size();
  if (whole && ec == std::errc()) {
    check(dec.ok() && *dec == want, "base 10 reads what from_chars reads", s);
  } else if (whole && ec == std::errc::result_out_of_range) {
    check(!dec.ok() && dec.error().is(errRange()), "base 10 refuses as out of range", s);
  } else if (signOK && ec == std::errc::result_out_of_range) {
    // Digits past the range and then other text: either reason will do.
    check(!dec.ok(), "base 10 refuses digits past the range and then text", s);
  } else {
    check(!dec.ok() && dec.error().is(errParse()), "base 10 refuses as a parse error", s);
  }

  const auto lit = parseInt(s, 0);
  if (!lit.ok()) {
    check(lit.error().is(errParse()) || lit.error().is(errRange()), "a literal's reasons", s);
    return;
  }
  std::string t = replaceAll(std::string(s), "_", "");
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    t.erase(0, p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  check(r.ec == std::errc() && r.ptr == t.data() + t.size(), "an accepted literal is a number", s);
  const std::uint64_t got =
      negative ? 0 - static_cast<std::uint64_t>(*lit) : static_cast<std::uint64_t>(*lit);
  check(got == magnitude && (*lit < 0) == (negative && magnitude != 0),
        "an accepted literal has its value", s);
}

struct RunFlags {
  std::string out;
  std::vector<int> exits;
  std::string apiKey, location, logFormat, subdomain, domain, port;
  std::int64_t proxyProtocol = 0;
  std::vector<std::string> cidrAllow, cidrDeny;
  FlagSet set;

  RunFlags(bool http, const std::string& env)
      : set(
            http ? "http" : "tcp", FlagSet::Mode::exitOnError,
            [this](std::string_view s) {
              out += s;
              return true;
            },
            [this](int status) { exits.push_back(status); }) {
    check(!set.addSecret(&apiKey, "api-key", "drel API key (default $DREL_API_KEY)"), "add");
    check(!set.addText(&location, "l", "eu", std::string(kHidden)), "add l");
    set.setUsage([this] { printVisibleFlags(set, {"l"}); });
    check(!set.addText(&logFormat, "log-format", "text", "output format: text or json"), "add");
    if (http) {
      check(!set.addText(&subdomain, "s", env, "reserved subdomain"), "add s");
      check(!set.addText(&domain, "d", "", "custom domain"), "add d");
    } else {
      check(!set.addText(&port, "p", "", "reserved port or its alias"), "add p");
      check(!set.addInt(&proxyProtocol, "proxy-protocol", 0, "PROXY protocol version"), "add");
      cidrAllow = envList("DREL_CIDR_ALLOW", [&env](const std::string&) { return env; });
      check(!set.add(std::make_shared<EnvListFlag>(&cidrAllow), "cidr-allow", "allow"), "add");
      check(!set.add(std::make_shared<EnvListFlag>(&cidrDeny), "cidr-deny", "deny"), "add");
    }
  }

  std::string listingNow() {
    const std::string before = out;
    printVisibleFlags(set, {"l"});
    std::string listing = out.substr(before.size());
    out = before;
    return listing;
  }
};

bool isSuffix(const std::vector<std::string>& rest, const std::vector<std::string>& all) {
  if (rest.size() > all.size()) return false;
  return std::equal(rest.begin(), rest.end(), all.end() - static_cast<std::ptrdiff_t>(rest.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const auto nul = in.find('\0', start);
    fields.emplace_back(in.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const bool http = (data[0] & 1) == 0;
  // The environment's default may not hold a marker either: only the
  // api-key's value is secret, and a marker typed elsewhere is not its leak.
  const std::string env =
      fields[0].empty()
          ? ""
          : replaceAll(replaceAll(fields[0].substr(1), "S3CR3T", "S3CR4T"), kHidden, "H1DD4N");
  std::vector<std::string> args;
  int marker = 0;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string a = replaceAll(replaceAll(fields[i], "S3CR3T", "S3CR4T"), kHidden, "H1DD4N");
    for (auto at = a.find("$K"); at != std::string::npos; at = a.find("$K", at)) {
      a.replace(at, 2, "S3CR3T" + std::to_string(marker++) + "!");
    }
    checkParseInt(a);
    args.push_back(std::move(a));
  }

  RunFlags run(http, env);
  const std::string title = std::string("Usage of ") + (http ? "http" : "tcp") + ":\n";
  std::vector<std::string> rest = args;
  std::size_t passes = 0;
  for (;;) {
    check(++passes <= args.size() + 1, "every pass takes an argument");
    const std::size_t exitsBefore = run.exits.size();
    const std::size_t outBefore = run.out.size();
    const std::vector<std::string> given = rest;
    const Error err = run.set.parse(rest);
    const std::string said = run.out.substr(outBefore);
    if (err) {
      const bool help = err.is(errHelp());
      check(run.exits.size() == exitsBefore + 1 && run.exits.back() == (help ? 0 : 2),
            "a failed parse exits once, 0 for help and 2 otherwise", err.text());
      const std::string listing = run.listingNow();
      check(listing.starts_with(title), "the listing's title", listing);
      check(listing.find(kHidden) == std::string::npos, "the listing hides -l", listing);
      check(said == (help ? "" : err.text() + "\n") + listing,
            "a failure writes its message and the listing", said);
      break;
    }
    check(run.exits.size() == exitsBefore && said.empty(), "a parse that succeeds is silent", said);
    rest = run.set.args();
    check(isSuffix(rest, given), "the remaining arguments are the tail of the given ones");
    if (rest.empty()) break;
    const std::string& first = rest.front();
    const bool afterDashes =
        rest.size() < given.size() && given[given.size() - rest.size() - 1] == "--";
    check(afterDashes || first.size() < 2 || first[0] != '-',
          "flags end at \"--\", \"-\" or an argument without a dash", first);
    rest.erase(rest.begin());
  }

  for (const auto& m : markers(run.apiKey)) {
    check(run.out.find(m) == std::string::npos, "the api-key value is never shown", run.out);
  }
  return 0;
}
