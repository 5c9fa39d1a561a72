/*
 * Creates and deletes temporary directory trees, and reads and writes whole files through plain
 * descriptors. A TempDir owns a directory exactly while path_ is non-empty: create() fills it, a
 * move empties the source, and remove() clears it.
 */
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drel::test {

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Error::make("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return TempDir(std::move(tmpl));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // The old directory goes first, because overwriting path_ would lose the only record of it.
    remove();
    path_ = std::move(o.path_);
    // A moved-from string has unspecified contents; clearing it stops the source's destructor from
    // deleting the directory.
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed, and
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void TempDir::remove() {
  if (path_.empty()) return;
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        ::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  path_.clear();
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::make("open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error e = Error::make("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    // A write may take only part of the data, so the next one starts where this one stopped.
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

std::string readFile(const std::string& path) {
  // Plain reads: a file under /proc may vanish while it is read, and the
  // stream classes throw on that.
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace drel::test
