/*
 * Decodes one JSON text into typed fields. The constructor repairs the text's encoding, parses it
 * into a tree and points the reader at the top object; each read() then looks its key up with
 * find() and either stores the value or records a type error. Readers for array elements, made by
 * arrayItems(), share the tree and the error slot with their parent, so a failure anywhere shows
 * in error() of every one of them.
 */
#include "sdk/base/json_read.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "sdk/base/text.h"
#include "sdk/base/utf8.h"

namespace drel {

// Jointly owned by a reader and the element readers made from it. Their node pointers lead into
// doc, so doc must not change once parsing is done.
struct JSONReader::Shared {
  Node doc;
  Error err;  // the first failure
};

namespace {

// Appends the UTF-8 encoding of cp.
void appendUTF8(WipingString& out, char32_t cp) {
  std::string bytes;
  utf8::append(bytes, cp);
  out.append(bytes);
}

// The text with every byte that is not valid UTF-8 replaced by U+FFFD.
WipingString validUTF8(std::string_view s) {
  WipingString out;
  // Only a starting size: U+FFFD takes three bytes, so repaired text can grow past it.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const auto d = utf8::decode(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      appendUTF8(out, utf8::kReplacement);
    }
    i += d.size;
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = utf8::decode(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at the start of s; -1 when s does
// not start with one.
long escapedUnit(std::string_view s) {
  // The -1 is neither a high nor a low surrogate, so callers can test the result without checking
  // for failure first.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

bool isHighSurrogate(long u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(long u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The offsets, inside strings, of the escapes "\uXXXX" that name a
// surrogate without its other half.
std::vector<std::size_t> loneSurrogates(std::string_view s) {
  std::vector<std::size_t> at;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      inString = !inString;
    } else if (inString && s[i] == '\\') {
      const long u = escapedUnit(s.substr(i));
      // The second substr() cannot throw: u is a surrogate only if six characters were present at
      // i, so i + 6 is at most the size.
      if (isHighSurrogate(u) && isLowSurrogate(escapedUnit(s.substr(i + 6)))) {
        i += 11;
      } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
        at.push_back(i);
        i += 5;
      } else {
        ++i;  // the escaped character
      }
    }
  }
  return at;
}

// Compares a key from the text with an ASCII field name under simple case
// folding. Besides the ASCII letters, only the Kelvin sign (folds to "k")
// and the long s (folds to "s") can equal an ASCII letter.
bool foldEquals(std::string_view key, std::string_view name) {
  // The index moves by the bytes consumed from the key, which can exceed the one byte of the name:
  // a Kelvin sign takes three to match "k".
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    char got = key[i];
    if (static_cast<unsigned char>(got) < 0x80) {
      if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
      ++i;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      got = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xc5\xbf") {
      got = 's';
      i += 2;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  // Bytes left over mean the key is longer than the name, as with "tokens" against "token".
  return i == key.size();
}

const char* typeName(const JSONReader::Node& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// "unexpected end of input" out of nlohmann's "... - <reason>; <details>".
std::string syntaxReason(const std::string& what) {
  auto start = what.find(" - ");
  if (start == std::string::npos) return "invalid JSON";
  start += 3;
  const auto end = what.find(';', start);
  return what.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

JSONReader::JSONReader(std::string_view text, std::string_view what)
    : shared_(std::make_shared<Shared>()) {
  // Not JSON's white space; the parser would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    shared_->err = Error::make("json: syntax error at offset 1: invalid literal");
    return;
  }
  // Owns the repaired copy that text may view from here on, so it has to outlive the parse.
  WipingString fixed;
  if (!isValidUTF8(text)) {
    fixed = validUTF8(text);
    text = fixed;
  }
  // Each lone surrogate's escape becomes that of U+FFFD, of the same
  // length, so that offsets in errors stay those of the text.
  if (const auto lone = loneSurrogates(text); !lone.empty()) {
    // Still empty means that no copy was made above: text with a lone surrogate is never empty,
    // and neither is its repaired form.
    if (fixed.empty()) fixed.assign(text.data(), text.size());
    for (const std::size_t at : lone) fixed.replace(at, 6, "\\ufffd");
    text = fixed;
  }
  try {
    shared_->doc = Node::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    shared_->err =
        Error::make(format("json: syntax error at offset %d: %s",
                           {static_cast<std::uint64_t>(e.byte), syntaxReason(e.what())}));
    return;
  } catch (const std::exception& e) {
    shared_->err = Error::make(format("json: %s", {e.what()}));
    return;
  }
  const auto& doc = shared_->doc;
  // A null document sets neither node_ nor an error, so every later read finds its field missing.
  if (doc.is_object()) {
    node_ = &doc;
  } else if (!doc.is_null()) {
    shared_->err = Error::make(
        format("json: cannot unmarshal %s into value of type %s", {typeName(doc), what}));
  }
}

JSONReader::JSONReader(std::shared_ptr<Shared> shared, const Node* node, std::string path)
    : shared_(std::move(shared)), node_(node), path_(std::move(path)) {}

Error JSONReader::error() const {
  return shared_->err;
}

const JSONReader::Node* JSONReader::find(std::string_view key) const {
  if (node_ == nullptr) return nullptr;
  const Node* folded = nullptr;
  // An exact match ends the search, while folded matches keep overwriting each other. For "token",
  // {"token":1,"TOKEN":2} gives 1 and {"Token":1,"TOKEN":2} gives 2.
  for (const auto& [k, v] : node_->items()) {
    if (k == key) {
      folded = &v;
      break;
    }
    if (foldEquals(k, key)) folded = &v;
  }
  // Tested after the choice, so an exact key holding null hides a folded key that has a value.
  if (folded == nullptr || folded->is_null()) return nullptr;
  return folded;
}

void JSONReader::typeError(const Node& v, std::string_view key, std::string_view type) {
  // Later failures are dropped, and after one the reads go on. The message quotes the value only
  // for numbers; a string appears just as its type, which keeps secrets out of error texts.
  if (shared_->err) return;
  std::string got = typeName(v);
  if (v.is_number()) {
    const auto number = v.dump();
    got += " ";
    got.append(number.data(), number.size());
  }
  shared_->err = Error::make(
      format("json: cannot unmarshal %s into field %s%s of type %s", {got, path_, key, type}));
}

void JSONReader::read(std::string_view key, std::string& out) {
  const Node* v = find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return typeError(*v, key, "string");
  const auto& value = v->get_ref<const WipingString&>();
  out.assign(value.data(), value.size());
}

void JSONReader::read(std::string_view key, std::int64_t& out) {
  const Node* v = find(key);
  if (v == nullptr) return;
  // The parser stores non-negative integers as unsigned and negative ones as signed. The limit is
  // checked before the cast, since 9223372036854775808 would turn negative. Numbers such as 1.0 or
  // 1e3 are floating point and fail.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError(*v, key, "int64");
    }
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    typeError(*v, key, "int64");
  }
}

void JSONReader::read(std::string_view key, std::uint32_t& out) {
  const Node* v = find(key);
  if (v == nullptr) return;
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) {
    // Negative integers come as signed; zero comes as unsigned.
    return typeError(*v, key, "uint32");
  }
  out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

void JSONReader::read(std::string_view key, bool& out) {
  const Node* v = find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
}

// Returns nullopt for a missing, null or mistyped value, on which readArray() leaves the vector
// alone. An empty array gives an empty list instead, which clears it.
std::optional<std::vector<JSONReader>> JSONReader::arrayItems(std::string_view key) {
  const Node* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) {
    typeError(*v, key, "array");
    return std::nullopt;
  }
  std::vector<JSONReader> items;
  items.reserve(v->size());
  // Paths nest without an index: a bad "key" in any element of "host_keys" is reported as
  // "host_keys.key".
  const std::string path = path_ + std::string(key) + ".";
  for (const auto& e : *v) {
    if (e.is_object()) {
      items.push_back(JSONReader(shared_, &e, path));
    } else {
      // A null or mistyped element still gets an empty reader, so positions match the array:
      // [5,null,{}] yields three readers and one error, for the 5.
      if (!e.is_null()) typeError(e, key, "object");
      items.push_back(JSONReader(shared_, nullptr, path));
    }
  }
  return items;
}

}  // namespace drel
