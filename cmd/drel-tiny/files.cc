/*
 * Reads a whole file into memory under a size limit, checking the type and size on the open
 * descriptor, so that both describe the very file that is read.
 */
#include "cmd/drel-tiny/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/base/net.h"
#include "sdk/base/text.h"

namespace drel::cli {

const Error& errNoFile() {
  static const Error e = Error::make(sysText(ENOENT));
  return e;
}

Result<std::string> readRegular(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? errNoFile() : Error::make(sysText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::make(sysText(errno));
  if (!S_ISREG(st.st_mode)) return Error::make("not a regular file");
  const Error tooLarge = Error::make(format("larger than %d bytes", {limit}));
  // Refuses a file already too large without reading it; one of exactly `limit` bytes passes.
  if (static_cast<std::size_t>(st.st_size) > limit) return tooLarge;
  std::string buf;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::make(sysText(errno));
    if (n == 0) return buf;
    // The file may have grown since fstat.
    if (buf.size() + static_cast<std::size_t>(n) > limit) return tooLarge;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace drel::cli
