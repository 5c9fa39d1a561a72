#pragma once
// Owning handles for the libcrypto objects this component uses, and the
// text of libcrypto's error queue for our error values.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include <drel/error.h>

namespace drel::ssh {

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree>;
using MacPtr = std::unique_ptr<EVP_MAC, OsslFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OsslFree>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OsslFree>;

// "ssh: <what>: <libcrypto's reason>", clearing libcrypto's error queue of
// this thread.
Error cryptoError(const std::string& what);

}  // namespace drel::ssh
