#pragma once
// The root certificates the control-plane client trusts: the system's trust
// store plus the two roots this program carries, as PEM text.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// ISRG Root X1 and ISRG Root X2, in this order: two CERTIFICATE blocks.
extern const std::string_view kCarriedRoots;

// Where the system keeps its trust store when the environment does not say.
struct TrustStore {
  std::vector<std::string> files;  // bundles; the first that holds certificates wins
  std::vector<std::string> dirs;   // directories of PEM files; used when no bundle loaded

  // Debian's bundle first, then other distributions' usual places.
  static TrustStore system();
};

// The trust pool as PEM text of CERTIFICATE blocks, each certificate once.
// SSL_CERT_FILE names the bundle in place of the store's files, and
// SSL_CERT_DIR (directories separated by ":") the directories, which are
// then read besides the bundle. What cannot be read or parsed is skipped;
// when nothing loads, the pool holds only the carried roots, which are
// always added.
std::string rootCAs(const Getenv& getenv, const TrustStore& store = TrustStore::system());

}  // namespace drel::cli
