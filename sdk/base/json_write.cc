/*
 * Builds compact JSON text by appending to a string, with no tree in between. The two free
 * functions turn one string or one double into JSON text. The writer's methods add structure
 * around them: each value or key first passes through a shared separator step, which decides on a
 * comma from one flag per open container and from whether a key was just written. The finished
 * text is then handed over in one move that also resets the writer.
 */
#include "sdk/base/json_write.h"

#include <charconv>
#include <cmath>

#include "sdk/base/utf8.h"

namespace drel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendU(out, b);
          break;
        default:
          if (b < 0x20) {
            appendU(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const auto d = utf8::decode(s.substr(i));
    if (!d.valid) {
      utf8::append(out, utf8::kReplacement);
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      appendU(out, d.cp);
    } else {
      out.append(s.substr(i, d.size));
    }
    // Valid or not, the step is the decoder's size, which must therefore be at least 1 or the loop
    // would not end.
    i += d.size;
  }
  out.push_back('"');
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it is below 1e-6 and would otherwise come out as
  // "0e+00".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    const auto n = text.size();
    // In "1e-07" n is 5, so the tests look at indexes 1 to 3. "1e-10" has '1' at n - 2 and passes
    // unchanged; positive exponents start at 21 and have no leading zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

// For {"a":1,"b":2}: key a finds the flag false, writes no comma and sets it; the value 1 only
// clears afterKey_; key b finds the flag true and writes the comma. Outside any container nothing
// separates values.
void JSONWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_.push_back(',');
    hasValue_.back() = true;
  }
}

void JSONWriter::open(char c) {
  // Must come before the push, so that the new container counts as a value of its parent;
  // otherwise its own flag would be set and its first item would get a comma.
  separate();
  out_.push_back(c);
  hasValue_.push_back(false);
}

void JSONWriter::close(char c) {
  out_.push_back(c);
  // The parent's flag was already set when this container was opened, so only the inner entry
  // goes.
  if (!hasValue_.empty()) hasValue_.pop_back();
}

void JSONWriter::beginObject() {
  open('{');
}
void JSONWriter::endObject() {
  close('}');
}
void JSONWriter::beginArray() {
  open('[');
}
void JSONWriter::endArray() {
  close(']');
}

void JSONWriter::key(std::string_view k) {
  separate();
  appendJSONString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void JSONWriter::string(std::string_view s) {
  separate();
  appendJSONString(out_, s);
}

void JSONWriter::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
}

void JSONWriter::unsignedInteger(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
}

void JSONWriter::number(double v) {
  separate();
  appendJSONNumber(out_, v);
}

void JSONWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JSONWriter::null() {
  separate();
  out_ += "null";
}

void JSONWriter::stringArray(std::span<const std::string> items) {
  beginArray();
  for (const auto& s : items) string(s);
  endArray();
}

void JSONWriter::field(std::string_view k, std::string_view v) {
  key(k);
  string(v);
}

void JSONWriter::field(std::string_view k, std::int64_t v) {
  key(k);
  integer(v);
}

void JSONWriter::field(std::string_view k, double v) {
  key(k);
  number(v);
}

void JSONWriter::field(std::string_view k, bool v) {
  key(k);
  boolean(v);
}

void JSONWriter::field(std::string_view k, std::span<const std::string> items) {
  key(k);
  stringArray(items);
}

void JSONWriter::fieldOmitEmpty(std::string_view k, std::string_view v) {
  if (!v.empty()) field(k, v);
}

void JSONWriter::fieldOmitEmpty(std::string_view k, std::int64_t v) {
  if (v != 0) field(k, v);
}

// Minus zero compares equal to 0 and is left out; NaN does not, so its key is written with null.
void JSONWriter::fieldOmitEmpty(std::string_view k, double v) {
  if (v != 0) field(k, v);
}

void JSONWriter::fieldOmitEmpty(std::string_view k, std::span<const std::string> items) {
  if (!items.empty()) field(k, items);
}

// Clearing the nesting state along with the text lets the writer start a new document, even if
// containers were still open.
std::string JSONWriter::take() {
  hasValue_.clear();
  afterKey_ = false;
  std::string r;
  r.swap(out_);
  return r;
}

}  // namespace drel
