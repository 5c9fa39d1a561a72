/*
 * Turns environment values and a credential file into settings: the client name, lists split at
 * commas, and a key. Bad input comes back as an error that names the variable or the path, while a
 * missing credential is an ordinary result. The run command fills a list from its variable first
 * and then hands it to an EnvListFlag, whose first value on the command line replaces that
 * content.
 */
#include "cmd/drel-tiny/settings.h"

#include "cmd/drel-tiny/files.h"
#include "pkg/build/version.h"
#include "sdk/base/text.h"
#include "sdk/base/utf8.h"

namespace drel::cli {

namespace {

// The suffix pattern ^[a-z0-9-]{1,32}$, matched against the whole text.
bool validSuffix(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// White space as Unicode defines it.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One forward pass: `begin` becomes the offset of the first character to keep and `end` the offset
// just past the last. For " a b " they are 1 and 4, giving "a b"; with white space alone `end`
// stays 0 and the result is empty. Invalid UTF-8 counts as text and is kept.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s.substr(i));
    if (!d.valid || !isSpace(d.cp)) {
      if (begin == s.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// Credentials are small; systemd's own limit is 1 MiB.
constexpr std::size_t kMaxCredential = 64 << 10;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::string> clientName(std::string_view suffix) {
  if (suffix.empty()) return std::string("drel-tiny/") + build::Version;
  if (!validSuffix(suffix)) {
    return Error::make(
        format("DREL_CLIENT_SUFFIX=%q must be 1-32 characters of a-z, 0-9 and -", {suffix}));
  }
  return "drel-tiny-" + std::string(suffix) + "/" + build::Version;
}

std::vector<std::string> envList(const std::string& variable, const Getenv& getenv) {
  std::vector<std::string> out;
  // The views below point into this string, so it must outlive the loop.
  const std::string value = getenv(variable);
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = trimSpace(rest.substr(0, comma));
    // Empty pieces are dropped: "a,, b," gives "a" and "b".
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<Credential> credential(std::string_view name, const Getenv& getenv) {
  Credential c;
  const std::string dir = getenv("CREDENTIALS_DIRECTORY");
  // The empty path tells the caller that no credentials directory was set; a path without `exists`
  // means the file was not there.
  if (dir.empty()) return c;
  c.path = dir + "/" + std::string(name);
  auto data = readRegular(c.path, kMaxCredential);
  if (!data.ok()) {
    if (data.error().is(errNoFile())) return c;
    return Error::wrap(format("cannot read credential %q: %v", {c.path, data.error()}),
                       data.error());
  }
  // Set before trimming, so a file of white space alone exists with an empty value, which the run
  // command reports as empty.
  c.exists = true;
  std::string_view key = *data;
  while (!key.empty() && isAsciiSpace(key.front())) key.remove_prefix(1);
  while (!key.empty() && isAsciiSpace(key.back())) key.remove_suffix(1);
  c.value = key;
  return c;
}

Error EnvListFlag::set(std::string_view value) {
  // With "a,b" from the variable, passing c and then d leaves c and d: only the first call clears
  // the list.
  if (!set_) {
    list_->clear();
    set_ = true;
  }
  // The value is stored whole, without splitting at commas or trimming, unlike in envList().
  list_->emplace_back(value);
  return {};
}

std::string EnvListFlag::text() const {
  std::string out;
  if (list_ == nullptr) return out;
  for (std::size_t i = 0; i < list_->size(); ++i) {
    if (i > 0) out += ",";
    out += (*list_)[i];
  }
  return out;
}

}  // namespace drel::cli
