#pragma once
// Reading the JSON that this system receives (connect answers, error bodies,
// node events), field by field:
//
//   - the text is exactly one JSON value, white space around it allowed;
//     anything after it fails. It must be an object, or null, which reads as
//     an empty record;
//   - bytes that are not valid UTF-8 read as U+FFFD, and so does an
//     escaped surrogate that is not half of a pair ("\ud800");
//   - a byte-order mark is no white space: a text that begins with one
//     fails;
//   - unknown keys are ignored;
//   - a field takes the key that equals its name; failing that, a key equal
//     to it without regard to letter case (Unicode simple folding, so the
//     Kelvin sign matches "k"). When several keys match only so, the last of
//     them in the text wins, as a repeated key would;
//   - a missing key or null leaves the field as it was;
//   - a value of the wrong type fails the decoding. The reader still reads
//     the other fields, so what did decode stays in the record, and error()
//     names the first failure.
//
// Connect answers carry the node's password: every string the reader
// makes on the way, the text's copies and the tree's, is zeroed before its
// memory is given back.
//
// Use:
//   JSONReader r(text, "connectResponse");
//   r.read("token", Token);
//   r.readArray("host_keys", HostKeys, [](JSONReader& k, HostKey& out) {
//     k.read("key", out.Key);
//   });
//   return r.error();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <drel/error.h>
#include "sdk/base/wipe.h"

namespace drel {

class JSONReader {
 public:
  // The parsed tree: JSON's own order of keys, and strings that are zeroed
  // when freed.
  using Node = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipingString, bool,
                                    std::int64_t, std::uint64_t, double, WipingAllocator>;

  // Parses text; `what` names the record in error texts.
  JSONReader(std::string_view text, std::string_view what);

  // Strings only.
  void read(std::string_view key, std::string& out);
  // Integers without fraction or exponent, within the signed 64-bit range.
  void read(std::string_view key, std::int64_t& out);
  // Integers from 0 to 4294967295.
  void read(std::string_view key, std::uint32_t& out);
  void read(std::string_view key, bool& out);
  // An array of records: `one(reader, element)` decodes each element, which
  // must be an object or null. A present array replaces the vector's
  // contents.
  template <class T, class F>
  void readArray(std::string_view key, std::vector<T>& out, F&& one) {
    auto items = arrayItems(key);
    if (!items) return;
    out.clear();
    out.resize(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) one((*items)[i], out[i]);
  }

  // The first failure (syntax or type), or none.
  Error error() const;

 private:
  struct Shared;
  JSONReader(std::shared_ptr<Shared> shared, const Node* node, std::string path);

  // The value for the field, or nullptr when it is missing or null.
  const Node* find(std::string_view key) const;
  std::optional<std::vector<JSONReader>> arrayItems(std::string_view key);
  void typeError(const Node& v, std::string_view key, std::string_view type);

  std::shared_ptr<Shared> shared_;
  const Node* node_ = nullptr;  // an object, or nullptr for an empty record
  std::string path_;            // "host_keys." inside an array of records
};

}  // namespace drel
