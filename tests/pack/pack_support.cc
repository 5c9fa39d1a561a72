/*
 * Runs shell scripts through run() and cuts separated text, such as the build's header list, into
 * pieces.
 */
#include "tests/pack/pack_support.h"

#include "tests/support/process.h"

namespace drel::test {

ShellOutcome sh(const std::string& script, const std::vector<std::string>& env,
                std::chrono::seconds limit) {
  auto r = run({"/bin/sh", "-c", script}, "", limit, env);
  if (!r.ok()) return {-1, r.error().text()};
  return {r->exitStatus, r->output};
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const std::size_t at = text.find(sep);
    const std::string_view piece = text.substr(0, at);
    // Neighbouring separators leave an empty piece: "a,,b" gives a and b.
    if (!piece.empty()) pieces.emplace_back(piece);
    // Without this break, npos + 1 wraps to 0, nothing is removed and the last piece repeats
    // forever.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::vector<std::string> publicHeaders() {
  return split(DREL_PUBLIC_HEADERS, ',');
}

}  // namespace drel::test
