// The error of a refused control-plane call on arbitrary input: the status,
// the "Retry-After" and "Location" values and the error body all come from
// the fuzzer. Input: two bytes (which headers are present, and the status),
// then the Retry-After value, a line feed, the Location value, a line feed,
// and the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "sdk/api.h"

namespace {

using namespace drel;
using namespace std::chrono_literals;
using drel::fuzz::check;

// What Retry-After asks for, read the plain way: an optional sign and
// decimal digits, a positive value within 64 bits, at most 300 s.
Duration expectedRetryAfter(const std::optional<std::string>& value) {
  if (!value) return 0s;
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0s;
  std::int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return 0s;
    const int d = c - '0';
    if (n > (INT64_MAX - d) / 10) return 0s;  // past the 64-bit range
    n = n * 10 + d;
  }
  if (negative || n == 0) return 0s;
  return std::chrono::seconds(std::min<std::int64_t>(n, 300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool hasRetryAfter = (data[0] & 1) != 0;
  const bool hasLocation = (data[0] & 2) != 0;
  const bool beforeFirst = (data[0] & 0x80) != 0;
  const std::int64_t status = ((data[0] >> 2) << 8 | data[1]) % 600;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto line = [&rest] {
    const auto lf = rest.find('\n');
    const std::string_view l = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    return std::string(l);
  };
  std::optional<std::string> retryAfter = line();
  std::optional<std::string> location = line();
  if (!hasRetryAfter) retryAfter.reset();
  if (!hasLocation) location.reset();

  const auto se = serverError(status, rest, location, retryAfter, beforeFirst);
  check(se->Status == status, "the status is kept");
  check(!se->Message.empty(), "the message is never empty");
  check(se->BeforeFirstConnect == beforeFirst, "the before-the-first-connect mark is the caller's");
  const Duration want = expectedRetryAfter(retryAfter);
  check(se->RetryAfter == want, "Retry-After in whole seconds, 1 to 300, else 0",
        retryAfter.value_or("(absent)") + " gave " + durationString(se->RetryAfter));

  if (status >= 300 && status <= 399) {
    check(se->Code.empty() && se->RequestID.empty(), "a redirect's body is not read");
    check(se->Message ==
              "server redirects to " + quote(location.value_or("")) + ", check the server URL",
          "a redirect names its Location", se->Message);
  } else {
    for (const auto* s : {&se->Code, &se->Message, &se->RequestID}) {
      check(drel::fuzz::validUTF8(*s), "decoded text is valid UTF-8", *s);
    }
  }
  const std::string text = se->text();
  const std::string wantText = se->RequestID.empty()
                                   ? "drel: " + se->Message
                                   : "drel: " + se->Message + " (request id " + se->RequestID + ")";
  check(text == wantText, "the error text", text);
  (void)se->Permanent();
  return 0;
}
