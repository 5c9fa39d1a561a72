#pragma once
// The algorithm names we implement and the order we offer them in.

#include <string>
#include <string_view>
#include <vector>

#include <drel/error.h>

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

// The host-key algorithms to offer when the server's key must be one of
// the pinned keys, whose types are given as PublicKey::type() names them
// ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...): first the
// algorithms that verify a pinned key, then the rest, each group in our
// preference order, as OpenSSH orders them by the keys it knows. An
// "ssh-rsa" key stands for rsa-sha2-512 and rsa-sha2-256. Types we cannot
// verify are left aside; without a type we can, our order stays.
std::vector<std::string> hostKeyAlgorithmsFor(const std::vector<std::string>& pinnedKeyTypes);

// True for ciphers that authenticate the packet themselves (no MAC).
bool isAeadCipher(std::string_view cipher);

}  // namespace drel::ssh
