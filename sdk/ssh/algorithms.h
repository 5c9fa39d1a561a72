#pragma once
// The algorithm names we implement and the order we offer them in.

#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"

namespace drel::ssh {

struct AlgorithmLists {
  std::vector<std::string> kex;
  std::vector<std::string> hostKey;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Our preference order. Ciphers depend on the machine: AES-GCM leads where
// the CPU has AES instructions, ChaCha20-Poly1305 elsewhere.
AlgorithmLists defaultAlgorithms();

// The lists to offer: each non-empty list given replaces the default, and
// must name only algorithms we implement.
Result<AlgorithmLists> chooseAlgorithms(const std::vector<std::string>& kex,
                                        const std::vector<std::string>& hostKey,
                                        const std::vector<std::string>& ciphers,
                                        const std::vector<std::string>& macs);

// True for ciphers that authenticate the packet themselves (no MAC).
bool isAeadCipher(std::string_view cipher);

}  // namespace drel::ssh
