// Standard base64 with padding, for building authorized-keys lines and
// host-key texts in tests.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "sdk/ssh/wire.h"

namespace drel::ssh::testing {

inline std::string base64(ByteView b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace drel::ssh::testing
