// The order in which we offer algorithms.

#include "sdk/ssh/algorithms.h"

#include <gtest/gtest.h>

namespace drel::ssh {
namespace {

// Flattens a list into one string, so a failed comparison prints both orders as single lines. The
// comma goes in only once `out` has text: {"a", "b"} gives "a,b", and an empty list gives "".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Pinning reorders the offer and never shortens it: each row expects all six names, the pinned
// types' first, with both groups keeping the default order. Pinning ssh-rsa and P-521 thus moves
// three names ahead of ed25519.
TEST(Algorithms, HostKeyAlgorithmsOfThePinnedKeysComeFirst) {
  const std::string ed = "ssh-ed25519";
  const std::string p256 = "ecdsa-sha2-nistp256", p384 = "ecdsa-sha2-nistp384",
                    p521 = "ecdsa-sha2-nistp521";
  const std::string rsa512 = "rsa-sha2-512", rsa256 = "rsa-sha2-256";
  const struct {
    const char* what;
    // "ssh-rsa" names a key type, so one such entry brings two signature names forward.
    std::vector<std::string> pinned;  // key types, as PublicKey::type() names them
    std::vector<std::string> offered;
  } cases[] = {
      {"nothing pinned: our order", {}, {ed, p256, p384, p521, rsa512, rsa256}},
      {"ed25519 alone", {ed}, {ed, p256, p384, p521, rsa512, rsa256}},
      {"ECDSA P-384 alone", {p384}, {p384, ed, p256, p521, rsa512, rsa256}},
      {"an RSA key: both SHA-2 signatures", {"ssh-rsa"}, {rsa512, rsa256, ed, p256, p384, p521}},
      {"RSA and P-521, in our order, not the answer's",
       {"ssh-rsa", p521},
       {p521, rsa512, rsa256, ed, p256, p384}},
      {"a type twice counts once", {p256, p256}, {p256, ed, p384, p521, rsa512, rsa256}},
      {"types we cannot verify are left aside",
       {"ssh-dss", "sk-ssh-ed25519@openssh.com", p256},
       {p256, ed, p384, p521, rsa512, rsa256}},
      {"only types we cannot verify: our order",
       {"ssh-dss"},
       {ed, p256, p384, p521, rsa512, rsa256}},
      {"every type pinned: our order",
       {"ssh-rsa", p521, p384, p256, ed},
       {ed, p256, p384, p521, rsa512, rsa256}},
  };
  // A failed row doesn't stop the loop; `what` tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(joined(hostKeyAlgorithmsFor(c.pinned)), joined(c.offered)) << c.what;
  }
}

}  // namespace
}  // namespace drel::ssh
