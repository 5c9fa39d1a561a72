#pragma once
// Key exchange (RFC 4253 sections 7 and 8, RFC 5656, RFC 8731): KEXINIT
// messages and their negotiation, the client side of each key-agreement
// method, the exchange hash and the derivation of the session keys.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <drel/error.h>
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/cipher.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh {

// Message numbers of the transport layer.
enum Msg : std::uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,   // also KEXDH_INIT
  kMsgKexEcdhReply = 31,  // also KEXDH_REPLY
};

// Pseudo-algorithms in the key-exchange list that announce strict key
// exchange (the counter-measure against prefix truncation).
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct KexInitMsg {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kex, hostKey;
  std::vector<std::string> cipherCS, cipherSC, macCS, macSC;
  std::vector<std::string> compCS, compSC, langCS, langSC;
  bool firstKexFollows = false;
};

// Our KEXINIT with a fresh cookie; `strict` adds the strict-kex marker
// (the first key exchange only).
KexInitMsg clientKexInit(const AlgorithmLists& lists, bool strict);
Bytes encodeKexInit(const KexInitMsg& m);
Result<KexInitMsg> decodeKexInit(ByteView payload);

struct Negotiated {
  std::string kex, hostKey;
  std::string cipherCS, cipherSC;
  std::string macCS, macSC;  // empty for AEAD ciphers
  bool strict = false;       // both sides announced strict key exchange
  bool ignoreGuess = false;  // the server's guessed first packet must be dropped
};

Result<Negotiated> negotiate(const KexInitMsg& client, const KexInitMsg& server);

// The client's half of one key-agreement method.
class KexMethod {
 public:
  virtual ~KexMethod() = default;
  static Result<std::unique_ptr<KexMethod>> create(std::string_view name);

  virtual const EVP_MD* hash() const = 0;
  // The payload of our KEX_ECDH_INIT / KEXDH_INIT message.
  virtual Bytes initMessage() const = 0;
  // Reads the server's public value from its reply.
  virtual bool readServerPublic(WireReader& r, ByteView& value) const = 0;
  // Appends both public values to the exchange-hash input, in the
  // method's encoding.
  virtual void hashPublics(WireWriter& w, ByteView serverPublic) const = 0;
  // The shared secret K, as the magnitude of an mpint.
  virtual Result<Bytes> sharedSecret(ByteView serverPublic) = 0;
};

// Everything the exchange hash covers (RFC 4253 section 8).
struct ExchangeHashInput {
  std::string_view clientVersion, serverVersion;
  ByteView clientKexInit, serverKexInit;
  ByteView hostKeyBlob;
  ByteView serverPublic;
  ByteView sharedSecret;  // magnitude
};

Result<Bytes> exchangeHash(const KexMethod& method, const ExchangeHashInput& in);

// The keys of both directions from K, H and the session id (RFC 4253
// section 7.2).
struct SessionKeys {
  DirectionKeys clientToServer;
  DirectionKeys serverToClient;
};
Result<SessionKeys> deriveKeys(const EVP_MD* md, ByteView sharedSecret, ByteView hash,
                               ByteView sessionId, const Negotiated& n);

}  // namespace drel::ssh
