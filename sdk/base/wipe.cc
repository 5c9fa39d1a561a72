#include "sdk/base/wipe.h"

#include <string.h>

#include <algorithm>

namespace drel {

void wipeBytes(void* p, std::size_t n) {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void wipe(std::string& s) {
  // The buffer holds capacity() characters and the terminating null.
  wipeBytes(s.data(), s.capacity());
  s.clear();
}

void appendWiping(std::string& s, std::string_view more) {
  if (s.size() + more.size() > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * s.capacity(), s.size() + more.size()));
    grown.append(s);
    wipe(s);
    s.swap(grown);
  }
  s.append(more);
}

}  // namespace drel
