/*
 * Checks the pool of root certificates that rootCAs returns as one PEM text, and the two roots
 * carried in kCarriedRoots. Each table case writes its files into a temporary directory of its
 * own, gives rootCAs a TrustStore and an environment lookup, and reads the answer back through
 * OpenSSL. parseAll turns the PEM into owned certificates and names reduces those to common names,
 * so cases compare plain lists in which order and repeats count. The last test uses the machine's
 * own store instead.
 */
#include "cmd/drel-tiny/trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "tests/support/tempdir.h"

namespace drel::cli {
namespace {

// Two self-signed P-256 certificates, CN "drel test alpha" and "drel test
// beta".
const std::string kAlpha = R"(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUeBfSZ7buMIwTKR0rW4/yshX/xyswCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPZHJlbCB0ZXN0IGFscGhhMCAXDTI2MTIxNTA0MzM1OFoYDzIx
MjYxMTIxMDQzMzU4WjAaMRgwFgYDVQQDDA9kcmVsIHRlc3QgYWxwaGEwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQ+GY4ac/xeQ0W2iO3cyj+SPJdBIGEQrMx87xvy
b31+5BK5+YLZiVN6MugOODa+59uLmeXgLFWQltpNVXz2Bjlao1MwUTAdBgNVHQ4E
FgQU0Np+uZ4Xz3LriHBzotnx8xhTFmowHwYDVR0jBBgwFoAU0Np+uZ4Xz3LriHBz
otnx8xhTFmowDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAF6iqU
JOy4ZpUVQ/aORKM4Neip5W/CA8k5z7N2AwjyWQIhAOnXCIz0zEh3+Q75/LL3Bnut
QjmHfhUIFXEpCzZ7M4rn
-----END CERTIFICATE-----
)";
const std::string kBeta = R"(-----BEGIN CERTIFICATE-----
MIIBijCCAS+gAwIBAgIUCtGtz2yCXcqHzZ72diE3VE1ZSr8wCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOZHJlbCB0ZXN0IGJldGEwIBcNMjYxMjE1MDQzMzU4WhgPMjEy
NjExMjEwNDMzNThaMBkxFzAVBgNVBAMMDmRyZWwgdGVzdCBiZXRhMFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEWejdcwQU5PMOSf0WH8+GoYi2zXEWUIIqvza/awfy
kKod+d/j3+FhpP7VOy5Dj+MMweqnYEtWxOkN+g78vkHyNKNTMFEwHQYDVR0OBBYE
FA5rs9Sdl7G3giUq28NKyMvZU5UMMB8GA1UdIwQYMBaAFA5rs9Sdl7G3giUq28NK
yMvZU5UMMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAOgOBeY5
53//WsCjX7Vj9dxhCao/TiaHF77nnHfYF9bcAiEA2529sX2OtXvaqzHNbSk11jaa
u9xngqk/Vf9092B9Avo=
-----END CERTIFICATE-----
)";
// A block with the right frame whose body is not a certificate.
const std::string kBroken =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

// Lets a unique_ptr release the BIO on every way out of parseAll, the early return included.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order; fails the test when anything
// but certificates is in it.
std::vector<CertPtr> parseAll(const std::string& pem) {
  std::vector<CertPtr> certs;
  // The BIO reads straight from pem's memory without copying it, so the string must outlive the
  // BIO.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a vector. Each check is therefore followed by its own handling of null.
  EXPECT_NE(infos, nullptr) << "not a clean PEM text";
  if (infos == nullptr) return certs;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    EXPECT_NE(info->x509, nullptr) << "entry " << i << " is not a certificate";
    if (info->x509 == nullptr) continue;
    // The X509_INFO owns its certificate and drops it when infos is freed below. The extra
    // reference belongs to the CertPtr and keeps the certificate alive after that.
    X509_up_ref(info->x509);
    certs.emplace_back(info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return certs;
}

// A subject without a common name leaves the zeroed buffer untouched, which gives an empty string.
// A name longer than 255 characters is cut.
std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// The whole subject in OpenSSL's one-line form, each part led by a slash, as in "/C=US/O=...".
std::string subject(X509* cert) {
  char buf[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

// Returns 0 for a time that cannot be converted, which matches no expected year. tm_year counts
// from 1900, so 115 becomes 2015.
int year(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return tm.tm_year + 1900;
}

std::vector<std::string> names(const std::string& pem) {
  std::vector<std::string> out;
  for (const auto& c : parseAll(pem)) out.push_back(commonName(c.get()));
  return out;
}

TEST(Trust, CarriedRootsAreTheTwoISRGRoots) {
  const std::string carried(kCarriedRoots);
  ASSERT_EQ(carried.size(), 2729u);
  const auto certs = parseAll(carried);
  // Must stop the test on a mismatch, since the loop below indexes entries 0 and 1 unchecked. It
  // also fixes the order: X1 first, then X2.
  ASSERT_EQ(certs.size(), 2u);
  struct Want {
    const char* cn;
    int keyType, bits, from, until;
  } want[] = {{"ISRG Root X1", EVP_PKEY_RSA, 4096, 2015, 2035},
              {"ISRG Root X2", EVP_PKEY_EC, 384, 2020, 2040}};
  for (int i = 0; i < 2; ++i) {
    X509* c = certs[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(subject(c), std::string("/C=US/O=Internet Security Research Group/CN=") + want[i].cn);
    // A borrowed pointer that lives as long as the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(c);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), want[i].keyType) << want[i].cn;
    EXPECT_EQ(EVP_PKEY_get_bits(key), want[i].bits) << want[i].cn;
    EXPECT_EQ(year(X509_get0_notBefore(c)), want[i].from) << want[i].cn;
    EXPECT_EQ(year(X509_get0_notAfter(c)), want[i].until) << want[i].cn;
  }
}

// Where each case's files go: a bundle or a directory entry is a name in
// the case's temporary directory with its contents.
using Files = std::map<std::string, std::string>;

TEST(Trust, PoolSources) {
  const std::vector<std::string> carried = {"ISRG Root X1", "ISRG Root X2"};
  // Appends the carried roots to a case's own names: with({"drel test alpha"}) gives alpha, ISRG
  // Root X1, ISRG Root X2.
  const auto with = [&carried](std::vector<std::string> first) {
    first.insert(first.end(), carried.begin(), carried.end());
    return first;
  };
  // The first carried root alone. The marker is 10 characters long, so searching from offset 10
  // passes over the one at the start and finds where the second block begins.
  const std::string x1(kCarriedRoots.substr(0, kCarriedRoots.find("-----BEGIN", 10)));
  struct Case {
    const char* name;
    Files files;                             // relative to the case directory
    std::vector<std::string> bundles;        // the store's files, relative
    std::vector<std::string> dirs;           // the store's directories, relative
    std::map<std::string, std::string> env;  // "@" stands for the case directory
    // Common names in the exact order expected. In the SSL_CERT_DIR case the bundle gives alpha,
    // d2 gives beta and alpha again, and d1 gives alpha a third time; each counts once, so alpha
    // and beta remain, then the carried roots.
    std::vector<std::string> want;
  } cases[] = {
      {"first bundle with certificates wins",
       {{"empty.crt", "no certificates here\n"}, {"a.crt", kAlpha}, {"b.crt", kBeta}},
       {"missing.crt", "empty.crt", "a.crt", "b.crt"},
       {"certs"},
       {},
       with({"drel test alpha"})},
      {"SSL_CERT_FILE replaces the bundles",
       {{"a.crt", kAlpha}, {"b.crt", kBeta}},
       {"a.crt"},
       {},
       {{"SSL_CERT_FILE", "@/b.crt"}},
       with({"drel test beta"})},
      {"junk and broken blocks are skipped",
       {{"mixed.crt", "# comment\n" + kAlpha + kBroken + "junk\n" + kBeta +
                          "-----BEGIN CERTIFICATE-----\nMIIB"}},
       {"mixed.crt"},
       {},
       {},
       with({"drel test alpha", "drel test beta"})},
      {"directories when no bundle loads",
       {{"certs/1.pem", kBeta},
        {"certs/2.pem", kAlpha},
        {"certs/3.txt", "text"},
        {"certs/sub/4.pem", kAlpha},
        {"certs/5.pem", kBroken}},
       {"missing.crt"},
       {"nowhere", "certs"},
       {},
       with({"drel test beta", "drel test alpha"})},
      {"directories unread after a bundle",
       {{"a.crt", kAlpha}, {"certs/b.pem", kBeta}},
       {"a.crt"},
       {"certs"},
       {},
       with({"drel test alpha"})},
      {"SSL_CERT_DIR besides the bundle, each certificate once",
       {{"a.crt", kAlpha}, {"d1/a.pem", kAlpha}, {"d2/b.pem", kBeta + kAlpha}},
       {"a.crt"},
       {},
       {{"SSL_CERT_DIR", "@/none::@/d2:@/d1:"}},
       with({"drel test alpha", "drel test beta"})},
      {"a carried root in the store comes once, in the store's place",
       {{"a.crt", kBeta + x1}},
       {"a.crt"},
       {},
       {},
       {"drel test beta", "ISRG Root X1", "ISRG Root X2"}},
      {"nothing loads", {}, {"missing.crt"}, {"missing"}, {}, carried},
      {"empty variables count as unset",
       {{"a.crt", kAlpha}},
       {"a.crt"},
       {},
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       with({"drel test alpha"})},
      {"a device is not read", {}, {}, {}, {{"SSL_CERT_FILE", "/dev/zero"}}, carried},
      {"a FIFO is not read", {{"fifo", ""}}, {}, {}, {{"SSL_CERT_FILE", "@/fifo"}}, carried},
  };
  for (const auto& c : cases) {
    auto dir = test::TempDir::create("drel-trust");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    const std::string root = dir->path();
    for (const auto& [name, text] : c.files) {
      const std::string path = root + "/" + name;
      // Makes each parent directory from the outermost in: "certs/sub/4.pem" needs certs, then
      // certs/sub. The search starts after the slash that follows root. mkdir's result is ignored
      // because an earlier file of the case may have made the directory already.
      for (std::size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
      }
      // The name alone selects a FIFO; the entry's text is unused. Nothing ever writes to it, so a
      // plain blocking open for reading would hang the test.
      if (name == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        ASSERT_FALSE(test::writeFile(path, text)) << path;
      }
    }
    TrustStore store;
    // Paths listed here but absent from the case's files, such as missing.crt, stay nonexistent on
    // purpose.
    for (const auto& f : c.bundles) store.files.push_back(root + "/" + f);
    for (const auto& d : c.dirs) store.dirs.push_back(root + "/" + d);
    // Stands in for the process environment, so variables set on the machine cannot affect a case.
    // A name not in env gives an empty string.
    const auto getenv = [&](const std::string& name) {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::string();
      std::string v = it->second;
      // Replaces every "@", so "@/d2:@/d1" gets root twice. Each search starts again from the
      // beginning, so the loop ends only if root itself holds no "@".
      for (std::size_t at; (at = v.find('@')) != std::string::npos;) v.replace(at, 1, root);
      return v;
    };
    // A mismatch is recorded under the case's name and the remaining cases still run.
    EXPECT_EQ(names(rootCAs(getenv, store)), c.want) << c.name;
  }
}

TEST(Trust, SystemStoreLoads) {
  // Needs Debian's ca-certificates package.
  const std::string pem = rootCAs([](const std::string&) { return std::string(); });
  const auto all = names(pem);
  // The carried roots alone would give 2, so a count above 50 shows that the system store was
  // really read.
  EXPECT_GT(all.size(), 50u) << "is the ca-certificates package installed?";
  // Exactly one, wherever it came from: a root found both in the store and among the carried ones
  // must not appear twice.
  EXPECT_EQ(std::count(all.begin(), all.end(), "ISRG Root X1"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "ISRG Root X2"), 1);
}

}  // namespace
}  // namespace drel::cli
