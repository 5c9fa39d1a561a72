/*
 * Makes SSH host keys by running ssh-keygen or dropbearkey and remembers them for the life of the
 * process. hostKeyFile() looks in its cache first and calls generate() for a new pair of tool and
 * type, writing into one shared temporary directory. Only successes are cached, so a failed key is
 * tried again on the next call.
 */
#include "tests/support/hostkeys.h"

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

namespace {

// bits is null for a type with a single size; the size option is then left out.
struct Spec {
  const char* sshKeygenType;
  const char* bits;
};

std::optional<Spec> specOf(std::string_view type) {
  if (type == "ed25519") return Spec{"ed25519", nullptr};
  if (type == "ecdsa256") return Spec{"ecdsa", "256"};
  if (type == "ecdsa384") return Spec{"ecdsa", "384"};
  if (type == "ecdsa521") return Spec{"ecdsa", "521"};
  // 2048 bits keeps generation quick; the size plays no part in the tests.
  if (type == "rsa") return Spec{"rsa", "2048"};
  return std::nullopt;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<HostKeyFile> generate(const TempDir& dir, KeyTool tool, std::string_view type) {
  const auto spec = specOf(type);
  if (!spec) return Error::make("unknown host key type \"" + std::string(type) + "\"");
  const std::string tag = tool == KeyTool::openssh ? "openssh" : "dropbear";
  // The name carries tool and type, as in openssh_rsa_key, so keys in the shared directory don't
  // overwrite each other.
  HostKeyFile key{dir.file(tag + "_" + std::string(type) + "_key"), {}};
  if (tool == KeyTool::openssh) {
    // The empty -N means no passphrase, so ssh-keygen doesn't stop to ask for one.
    std::vector<std::string> argv{
        "/usr/bin/ssh-keygen", "-q", "-t",    spec->sshKeygenType, "-N", "", "-C",
        "drel-test",           "-f", key.path};
    // Position 4 is just behind the type, which gives "-t rsa -b 2048 -N ...".
    if (spec->bits) argv.insert(argv.begin() + 4, {"-b", spec->bits});
    auto r = run(argv);
    if (!r.ok()) return r.error();
    // A program that ran but failed is a separate case from one that could not be run.
    if (r->exitStatus != 0) return Error::make("ssh-keygen failed: " + r->output);
    key.publicLine = trim(readFile(key.path + ".pub"));
  } else {
    std::vector<std::string> argv{"/usr/bin/dropbearkey", "-t", spec->sshKeygenType, "-f",
                                  key.path};
    if (spec->bits) argv.insert(argv.end(), {"-s", spec->bits});
    auto r = run(argv);
    if (!r.ok()) return r.error();
    if (r->exitStatus != 0) return Error::make("dropbearkey failed: " + r->output);
    // With -y the tool prints the public part of the key it has just written.
    auto y = run({"/usr/bin/dropbearkey", "-y", "-f", key.path});
    if (!y.ok()) return y.error();
    // The public key is the one line that starts with its type.
    std::istringstream lines(y->output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) key.publicLine = trim(line);
    }
  }
  // A tool that exits with 0 but yields no public line counts as a failure too.
  if (key.publicLine.empty()) return Error::make("no public key for " + key.path);
  return key;
}

}  // namespace

Result<HostKeyFile> hostKeyFile(KeyTool tool, std::string_view type) {
  static std::mutex mu;
  // Lives until the process exits; its destructor removes the keys.
  static std::optional<TempDir> dir;
  static std::map<std::pair<KeyTool, std::string>, HostKeyFile> cache;
  // Held during generation as well, so two threads that want the same key don't both write its
  // file.
  std::lock_guard<std::mutex> lk(mu);
  if (!dir) {
    auto d = TempDir::create("drel-hostkeys");
    if (!d.ok()) return d.error();
    dir.emplace(std::move(*d));
  }
  const auto k = std::make_pair(tool, std::string(type));
  if (auto it = cache.find(k); it != cache.end()) return it->second;
  auto key = generate(*dir, tool, type);
  if (key.ok()) cache.emplace(k, *key);
  return key;
}

}  // namespace drel::test
