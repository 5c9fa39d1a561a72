/*
 * Hands out the shared test account, creating whatever part of it is missing. Two locks are
 * nested: the mutex in testUser() orders the threads of one process and guards the cached result,
 * while the FileLock in setUp() orders separate processes. The saved password file tells later
 * processes that the password is already set.
 */
#include "tests/support/testuser.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

namespace {

constexpr const char* kUser = "drel";
constexpr const char* kStateDir = "/run/drel-test";

std::string randomPassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[24];
  // An empty string reports failure, which setUp() checks for.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string out;
  // sizeof counts the terminating zero, so one is subtracted to leave 62 characters: byte 61 picks
  // '9' and byte 62 wraps round to 'A'.
  for (unsigned char c : raw) out.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return out;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // flock blocks until the other holder lets go; a signal can interrupt the wait, which is
      // then started again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<TestUser> setUp() {
  if (::geteuid() != 0) {
    return Error::make("the SSH test servers need root: they create the user \"drel\"");
  }
  ::mkdir("/run/sshd", 0755);
  if (::mkdir(kStateDir, 0700) != 0 && errno != EEXIST) {
    return Error::make(std::string("mkdir ") + kStateDir + ": " + std::strerror(errno));
  }
  // Held until setUp() returns, so that two processes cannot both find the user or the password
  // missing and set them up twice.
  FileLock lock(std::string(kStateDir) + "/lock");
  if (!lock.ok()) return Error::make("cannot lock " + std::string(kStateDir) + "/lock");

  if (::getpwnam(kUser) == nullptr) {
    auto r = run({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", kUser});
    if (!r.ok()) return r.error();
    if (r->exitStatus != 0) return Error::make("useradd drel failed: " + r->output);
  }
  const std::string pwFile = std::string(kStateDir) + "/password";
  std::string password = readFile(pwFile);
  if (password.empty()) {
    password = randomPassword();
    if (password.empty()) return Error::make("no random bytes for the test password");
    // On stdin, so that it never shows in a process listing.
    auto r = run({"/usr/sbin/chpasswd"}, std::string(kUser) + ":" + password + "\n");
    if (!r.ok()) return r.error();
    if (r->exitStatus != 0) return Error::make("chpasswd failed: " + r->output);
    // Saved only after chpasswd has succeeded, so a failure there leaves no file and the next call
    // makes a new password.
    if (Error e = writeFile(pwFile, password, 0600)) return e;
  }
  return TestUser{kUser, password};
}

}  // namespace

Result<TestUser> testUser() {
  static std::mutex mu;
  static std::optional<Result<TestUser>> cached;
  std::lock_guard<std::mutex> lk(mu);
  // Only success is kept: after a failure the next call runs setUp() again.
  if (!cached || !cached->ok()) cached = setUp();
  return *cached;
}

}  // namespace drel::test
