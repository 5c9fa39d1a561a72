/*
 * Builds a small certificate chain in memory with OpenSSL and returns it as PEM text.
 * makeTLSIdentity() calls makeCert() twice, and the CA has to come first: the server certificate
 * takes its issuer name and authority key identifier from it and is signed with its key. The CA's
 * private key is not returned, so nothing more can be signed under that CA afterwards.
 */
#include "tests/support/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace drel::test {

namespace {

// One deleter serves all three OpenSSL types, with the overload chosen by the pointer type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Error fail(const char* what) {
  return Error::make(std::string("test TLS identity: ") + what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into a string before it is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these two certificates: "hash" uses the subject's public key and
  // "keyid" the issuer's subject key identifier. Both must be in place before the extension is
  // made.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, named `cn`, signed by issuerKey (itself when the
// issuer is null).
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const std::vector<std::pair<int, std::string>>& exts) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions are numbered from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds from now; starting an hour back tolerates a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, which is why the subject name has to be filled in
  // before it is copied here.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  for (const auto& [nid, value] : exts) {
    if (!addExt(cert.get(), iss, nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers everything set above; the result is the
  // signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

Result<TLSIdentity> makeTLSIdentity(const std::vector<std::string>& extraNames) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail("key generation failed");

  // The subject key identifier is needed here because the server certificate's "keyid" refers to
  // it.
  Cert ca = makeCert(caKey.get(), "drel test CA", nullptr, caKey.get(), 1,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail("CA certificate failed");

  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // An extra name proxy.test appends ",DNS:proxy.test" to the list.
  for (const auto& n : extraNames) san += ",DNS:" + n;
  Cert server = makeCert(serverKey.get(), "drel test server", ca.get(), caKey.get(), 2,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_authority_key_identifier, "keyid"},
                          {NID_subject_alt_name, san}});
  if (!server) return fail("server certificate failed");

  std::unique_ptr<BIO, Free> caBio(BIO_new(BIO_s_mem())), certBio(BIO_new(BIO_s_mem())),
      keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(caBio.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(certBio.get(), server.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), serverKey.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return fail("PEM encoding failed");
  }
  return TLSIdentity{bioText(caBio.get()), bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace drel::test
