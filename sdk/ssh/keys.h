#pragma once
// Public keys: the authorized-keys text form, the wire blob (RFC 4253
// section 6.6) and signature verification for the host-key algorithms we
// accept.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <drel/error.h>

namespace drel::ssh {

class PublicKey {
 public:
  // Parses one authorized-keys line: optional options, key type, base64
  // blob, optional comment. Fails when the line holds no key.
  static Result<PublicKey> parseAuthorizedKey(std::string_view line);
  // Parses a wire blob.
  static Result<PublicKey> parseBlob(std::span<const std::uint8_t> blob);

  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  const std::string& type() const { return type_; }
  // The wire blob.
  const std::vector<std::uint8_t>& blob() const { return blob_; }

  // Checks an SSH signature blob (string algorithm, string signature) over
  // data. `algorithm` is the negotiated host-key algorithm, which for RSA
  // keys names the hash ("rsa-sha2-256", "rsa-sha2-512").
  Error verify(std::string_view algorithm, std::span<const std::uint8_t> data,
               std::span<const std::uint8_t> signature) const;

 private:
  std::string type_;
  std::vector<std::uint8_t> blob_;
};

}  // namespace drel::ssh
