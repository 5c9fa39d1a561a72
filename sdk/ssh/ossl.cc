/*
 * Turns libcrypto's queued errors into one Error, keeping the oldest as the reason and draining
 * the rest so they cannot colour a later report.
 */
#include "sdk/ssh/ossl.h"

#include <openssl/err.h>

namespace drel::ssh {

Error cryptoError(const std::string& what) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    if (reason.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  if (reason.empty()) reason = "failed";
  return Error::make("ssh: " + what + ": " + reason);
}

}  // namespace drel::ssh
