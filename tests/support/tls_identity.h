#pragma once
// A throwaway certificate authority and a server certificate signed by it,
// made at test time (EC P-256, valid from an hour ago for a day). The
// server certificate names "localhost", 127.0.0.1, ::1 and any further DNS
// names given.

#include <string>
#include <vector>

#include <drel/error.h>

namespace drel::test {

struct TLSIdentity {
  std::string caPEM;    // the CA's certificate: the root a client trusts
  std::string certPEM;  // the server's certificate
  std::string keyPEM;   // the server's private key
};

Result<TLSIdentity> makeTLSIdentity(const std::vector<std::string>& extraNames = {});

}  // namespace drel::test
