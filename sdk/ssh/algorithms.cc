/*
 * Holds the fixed, ordered tables of SSH algorithm names and turns them into the lists a
 * connection offers. The tables serve twice: as the default order, and as the set of names that
 * chooseAlgorithms accepts from a caller. defaultAlgorithms picks between two cipher orders by
 * CPU, and hostKeyAlgorithmsFor reorders a copy of the host key table. The tables are constant,
 * and callers get copies.
 */
#include "sdk/ssh/algorithms.h"

#include <algorithm>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

const std::vector<std::string> kKex = {
    "curve25519-sha256",  "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",           "diffie-hellman-group14-sha256",
};

const std::vector<std::string> kHostKey = {
    "ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256",
};

const std::vector<std::string> kCiphersAes = {
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
    "chacha20-poly1305@openssh.com",
    "aes128-ctr",
    "aes256-ctr",
};

const std::vector<std::string> kCiphersChaCha = {
    "chacha20-poly1305@openssh.com",
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
    "aes128-ctr",
    "aes256-ctr",
};

const std::vector<std::string> kMacs = {
    "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512-etm@openssh.com",
    "hmac-sha2-256",
    "hmac-sha2-512",
};

bool hasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  // AES-GCM needs both: "aes" for the cipher, "pclmul" for the carry-less multiplication in its
  // authentication tag.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

// An empty wanted yields known. Otherwise the first name missing from known fails the whole list,
// and wanted comes back with the caller's own order and duplicates.
Result<std::vector<std::string>> pick(const std::vector<std::string>& wanted,
                                      const std::vector<std::string>& known, const char* what) {
  if (wanted.empty()) return known;
  for (const auto& w : wanted) {
    if (std::find(known.begin(), known.end(), w) == known.end()) {
      return Error::make(format("ssh: unsupported %s algorithm %q", {what, w}));
    }
  }
  return wanted;
}

}  // namespace

AlgorithmLists defaultAlgorithms() {
  static const bool aes = hasAesInstructions();
  return {kKex, kHostKey, aes ? kCiphersAes : kCiphersChaCha, kMacs};
}

Result<AlgorithmLists> chooseAlgorithms(const std::vector<std::string>& kex,
                                        const std::vector<std::string>& hostKey,
                                        const std::vector<std::string>& ciphers,
                                        const std::vector<std::string>& macs) {
  // Both cipher tables hold the same five names in different order, so which names pass does not
  // depend on the machine.
  const AlgorithmLists def = defaultAlgorithms();
  AlgorithmLists out;
  auto k = pick(kex, def.kex, "key exchange");
  if (!k.ok()) return k.error();
  auto h = pick(hostKey, def.hostKey, "host key");
  if (!h.ok()) return h.error();
  auto c = pick(ciphers, def.ciphers, "cipher");
  if (!c.ok()) return c.error();
  auto m = pick(macs, def.macs, "MAC");
  if (!m.ok()) return m.error();
  return AlgorithmLists{*k, *h, *c, *m};
}

std::vector<std::string> hostKeyAlgorithmsFor(const std::vector<std::string>& pinnedKeyTypes) {
  // The key type each algorithm verifies.
  const auto keyType = [](std::string_view algorithm) -> std::string_view {
    // Both RSA signature algorithms use a key of type "ssh-rsa"; the others in the table share
    // their key type's name.
    return algorithm.starts_with("rsa-sha2-") ? "ssh-rsa" : algorithm;
  };
  const auto pinned = [&](std::string_view algorithm) {
    return std::find(pinnedKeyTypes.begin(), pinnedKeyTypes.end(), keyType(algorithm)) !=
           pinnedKeyTypes.end();
  };
  std::vector<std::string> out = kHostKey;
  // Stable, so both groups keep our order: with only "ssh-rsa" pinned, rsa-sha2-512 and
  // rsa-sha2-256 move ahead of ssh-ed25519 and the three ecdsa names.
  std::stable_partition(out.begin(), out.end(), pinned);
  return out;
}

bool isAeadCipher(std::string_view cipher) {
  return cipher == "chacha20-poly1305@openssh.com" || cipher == "aes128-gcm@openssh.com" ||
         cipher == "aes256-gcm@openssh.com";
}

}  // namespace drel::ssh
