#include "cmd/drel-tiny/trust.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <set>

#include "cmd/drel-tiny/files.h"

namespace drel::cli {

namespace {

// No trust bundle comes near this; anything larger is not one.
constexpr std::size_t kMaxFile = 16 << 20;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The names in a directory, sorted so the pool's order does not depend on
// the file system.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> splitDirs(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t colon = std::min(list.find(':', start), list.size());
    if (colon > start) dirs.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return dirs;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificates collected so far, each once, as PEM text.
class Pool {
 public:
  // Adds the CERTIFICATE blocks of a PEM text that parse; skips the rest.
  // Returns how many blocks parsed, new or not.
  int add(std::string_view text) {
    int parsed = 0;
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
      const std::size_t end = text.find(kEnd, pos + kBegin.size());
      if (end == std::string_view::npos) break;
      const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
      pos = end + kEnd.size();
      if (addBlock(block)) ++parsed;
    }
    // A block that failed to parse leaves reasons behind; they belong to
    // nobody and would confuse the next caller that looks at the queue.
    ERR_clear_error();
    return parsed;
  }

  std::string take() { return std::move(pem_); }

 private:
  bool addBlock(std::string_view block) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!in) return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) return false;
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(cert.get(), &der);
    if (derLen <= 0) return false;
    std::string key(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLen));
    OPENSSL_free(der);
    if (!seen_.insert(std::move(key)).second) return true;

    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return false;
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    if (n > 0) pem_.append(data, static_cast<std::size_t>(n));
    return true;
  }

  std::set<std::string> seen_;
  std::string pem_;
};

// Adds every readable file of the directories.
void addDirs(Pool& pool, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    for (const auto& name : listDir(dir)) {
      if (auto text = readRegular(dir + "/" + name, kMaxFile); text.ok()) pool.add(*text);
    }
  }
}

}  // namespace

TrustStore TrustStore::system() {
  return TrustStore{
      {
          "/etc/ssl/certs/ca-certificates.crt",
          "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/ssl/ca-bundle.pem",
          "/etc/pki/tls/cacert.pem",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
          "/etc/ssl/cert.pem",
      },
      {"/etc/ssl/certs", "/etc/pki/tls/certs"},
  };
}

std::string rootCAs(const Getenv& getenv, const TrustStore& store) {
  Pool pool;
  const std::string certFile = getenv("SSL_CERT_FILE");
  const std::vector<std::string> files =
      certFile.empty() ? store.files : std::vector<std::string>{certFile};
  bool bundleLoaded = false;
  for (const auto& file : files) {
    auto text = readRegular(file, kMaxFile);
    if (text.ok() && pool.add(*text) > 0) {
      bundleLoaded = true;
      break;
    }
  }
  const std::string certDirs = getenv("SSL_CERT_DIR");
  if (!certDirs.empty()) {
    addDirs(pool, splitDirs(certDirs));
  } else if (!bundleLoaded) {
    addDirs(pool, store.dirs);
  }
  pool.add(kCarriedRoots);
  return pool.take();
}

}  // namespace drel::cli
