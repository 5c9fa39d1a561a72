#pragma once
// The JSON that this system writes (connect requests, event lines), byte for
// byte:
//
//   - compact: no blanks, no line breaks;
//   - object keys in the order the caller writes them;
//   - strings: `"` and `\` escaped, \b \f \n \r \t for those controls and
//     \u00XX (lower-case hex) for the other controls; "<", ">", "&" as
//     \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; bytes that
//     are not valid UTF-8 become U+FFFD;
//   - integers in decimal;
//   - 64-bit floats in the shortest text that reads back as the same value:
//     positional for 1e-6 <= |x| < 1e21 without a trailing ".0" (2, 2.5,
//     0.949), exponent form outside that range (1e-7, 1.5e-10, 1e+21).
//     NaN and the infinities have no JSON form and are written as null.
//
// Use:
//   JSONWriter w;
//   w.beginObject();
//   w.field("event", type);
//   w.fieldOmitEmpty("url", url);
//   w.endObject();
//   std::string line = w.take();
//
// The writer does not check the nesting; callers pair begin and end.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drel {

// Appends s as a JSON string, quotes included.
void appendJSONString(std::string& out, std::string_view s);
// Appends the number in the form described above.
void appendJSONNumber(std::string& out, double v);

class JSONWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next value inside an object.
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  void stringArray(std::span<const std::string> items);

  // key + value.
  void field(std::string_view k, std::string_view v);
  void field(std::string_view k, const char* v) { field(k, std::string_view(v)); }
  void field(std::string_view k, std::int64_t v);
  void field(std::string_view k, double v);
  void field(std::string_view k, bool v);
  void field(std::string_view k, std::span<const std::string> items);

  // The same, but nothing at all when the value is empty or zero.
  void fieldOmitEmpty(std::string_view k, std::string_view v);
  void fieldOmitEmpty(std::string_view k, std::int64_t v);
  void fieldOmitEmpty(std::string_view k, double v);
  void fieldOmitEmpty(std::string_view k, std::span<const std::string> items);

  const std::string& str() const { return out_; }
  std::string take();

 private:
  // Writes the separator that the next value or key needs.
  void separate();
  void open(char c);
  void close(char c);

  std::string out_;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace drel
