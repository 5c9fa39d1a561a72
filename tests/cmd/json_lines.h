#pragma once
// Event lines of a real run carry the wall-clock time; tests compare them
// with the time stamp's shape checked and its value left out.

#include <string>

namespace drel::cli {

// Each "time" value of the JSON lines, checked for its shape
// (2024-05-01T12:00:00Z) and replaced by T. A value of another shape makes
// the result a text that names it, so the comparison fails.
inline std::string withoutTimes(std::string out) {
  const std::string field = "{\"time\":\"";
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1)) {
    const std::size_t from = at + field.size();
    bool ok = out.size() > from + shape.size() && out[from + shape.size()] == '"';
    for (std::size_t i = 0; ok && i < shape.size(); ++i) {
      const char c = out[from + i];
      ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
    }
    if (!ok) return "bad time stamp in: " + out;
    out.replace(from, shape.size(), "T");
  }
  return out;
}

}  // namespace drel::cli
