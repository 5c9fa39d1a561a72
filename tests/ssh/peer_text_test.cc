// Text that the peer chose (algorithm lists, key types, signature names)
// reaches error messages quoted and cut to its first 256 bytes, however
// long the peer made it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sdk/base/text.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/wire.h"
#include "tests/ssh/base64.h"

namespace drel::ssh {
namespace {

// Feeds overlong peer-chosen text through negotiation, key parsing and signature checks, and
// compares each whole error message with the expected one. Long type names end in a marker that
// lies beyond the cut, so a message containing it has shown too much. A second test calls peerText
// directly to pin down where the cut falls when a two-byte character sits at the limit.
constexpr std::size_t kShown = 256;
const std::string kTail = "TAIL-NOT-SHOWN";

// A printable key-type name of `n` bytes ending in kTail.
std::string longName(std::size_t n) {
  // n must be at least 18, the prefix and the marker together, or the unsigned subtraction wraps.
  // For 4000 it leaves 3982 filler bytes.
  return "ssh-" + std::string(n - 4 - kTail.size(), 'x') + kTail;
}

// Cuts first and quotes afterwards, so the quotation marks do not count towards the 256 bytes.
std::string shown(const std::string& s) {
  return quote(s.substr(0, kShown));
}

using testing::base64;

// A key blob: the type, then a 32-byte string (an ed25519 key's shape).
Bytes blobOfType(const std::string& type) {
  Bytes blob;
  WireWriter w(blob);
  w.string(type);
  w.string(Bytes(32, 7));
  return blob;
}

// An offer that each negotiation case spoils in one list. The MAC lists stay unset, as AES-GCM
// authenticates packets itself.
KexInitMsg serverInit() {
  KexInitMsg s;
  s.kex = {"curve25519-sha256"};
  s.hostKey = {"ssh-ed25519"};
  s.cipherCS = s.cipherSC = {"aes128-gcm@openssh.com"};
  s.compCS = s.compSC = {"none"};
  return s;
}

TEST(PeerText, ErrorsShowItCut) {
  const KexInitMsg client = clientKexInit(defaultAlgorithms(), true);
  std::vector<std::string> names;  // 80 names of 9 bytes: 719 bytes joined
  for (int i = 0; i < 80; ++i) names.push_back("alg-" + std::to_string(10000 + i));
  std::string joined;
  // With the commas this is 80 * 9 + 79 = 799 bytes, so the cut falls inside the 26th name, after
  // "alg-10".
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  const std::string type = longName(4000);

  Bytes sig;
  // Both temporary writers append to sig: first the long name, then 64 bytes, the length of an
  // Ed25519 signature.
  WireWriter(sig).string(type);
  WireWriter(sig).string(Bytes(64, 1));
  auto ed = PublicKey::parseBlob(blobOfType("ssh-ed25519"));
  ASSERT_TRUE(ed.ok()) << ed.error().text();
  // An unknown type still parses, which is what lets its long name reach verify.
  auto odd = PublicKey::parseBlob(blobOfType(type));
  ASSERT_TRUE(odd.ok()) << odd.error().text();
  const std::string edB64 = base64(blobOfType("ssh-ed25519"));

  const struct {
    const char* what;
    // The lambdas capture locals by reference, so they must run before this test returns.
    std::function<Error()> run;
    std::string want;
  } cases[] = {
      {"host key algorithms without a common one",
       [&] {
         KexInitMsg s = serverInit();
         s.hostKey = names;
         return negotiate(client, s).error();
       },
       "ssh: no common host key algorithm; the server offers " + shown(joined)},
      {"compression without none",
       [&] {
         KexInitMsg s = serverInit();
         // Only one direction loses "none"; the other still offers it.
         s.compCS = names;
         return negotiate(client, s).error();
       },
       "ssh: the server insists on compression " + shown(joined)},
      {"key line whose type is not its data's",
       [&] { return PublicKey::parseAuthorizedKey(type + " " + edB64).error(); },
       "ssh: key type " + shown(type) + " does not match its data (\"ssh-ed25519\")"},
      {"key line whose data has a long type",
       [&] {
         return PublicKey::parseAuthorizedKey("ssh-ed25519 " + base64(blobOfType(type))).error();
       },
       "ssh: key type \"ssh-ed25519\" does not match its data (" + shown(type) + ")"},
      {"signature of another algorithm",
       [&] { return ed->verify("ssh-ed25519", Bytes(4, 0), sig); },
       "ssh: signature of type " + shown(type) + " where \"ssh-ed25519\" was agreed"},
      {"key of an unknown type", [&] { return odd->verify("ssh-ed25519", Bytes(4, 0), sig); },
       "ssh: a " + shown(type) + " key cannot make ssh-ed25519 signatures"},
  };
  for (const auto& c : cases) {
    const Error e = c.run();
    EXPECT_EQ(e.text(), c.want) << c.what;
    EXPECT_EQ(e.text().find(kTail), std::string::npos) << c.what;
  }
}

TEST(PeerText, CutNeverSplitsACharacter) {
  const std::string e = "\xc3\xa9";  // two bytes
  // With the two-byte character added, the texts are 256, 257 and 258 bytes long: it ends at the
  // limit, straddles it, or starts just past it.
  const std::string a254(254, 'a'), a255(255, 'a'), a256(256, 'a');
  EXPECT_EQ(peerText(a254 + e), quote(a254 + e)) << "256 bytes are shown whole";
  EXPECT_EQ(peerText(a255 + e), quote(a255)) << "a cut after 256 bytes would split the last one";
  EXPECT_EQ(peerText(a256 + e), quote(a256));
}

}  // namespace
}  // namespace drel::ssh
