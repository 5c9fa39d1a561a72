#pragma once
// What the fuzz targets of outside input share: a broken invariant ends the
// run with a message that says what broke, so libFuzzer keeps the input as
// a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/base/text.h"
#include "sdk/base/utf8.h"

namespace drel::fuzz {

// Ends the run when cond is false: "invariant broken: <what>" and the detail
// (quoted, so control bytes stay readable), then abort().
inline void check(bool cond, std::string_view what, std::string_view detail = {}) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %.*s\n  %s\n", static_cast<int>(what.size()), what.data(),
               quote(detail).c_str());
  std::abort();
}

inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

}  // namespace drel::fuzz
