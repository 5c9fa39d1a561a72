/*
 * Binds a Unix datagram socket under a fresh address and hands back the text sent to it. open
 * picks a file in a new temporary directory, or an abstract name built from the process id, a
 * counter and a random number, and passes ownership of the bound socket to the caller. After that,
 * receive takes one datagram per call, and pending repeats it without waiting until nothing comes.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>

namespace drel::test {

Result<std::unique_ptr<NotifySocket>> NotifySocket::open(Kind kind) {
  std::unique_ptr<NotifySocket> s(new NotifySocket());
  if (kind == Kind::path) {
    auto dir = TempDir::create("drel-notify");
    if (!dir.ok()) return dir.error();
    s->dir_ = std::move(*dir);
    s->address_ = s->dir_.file("notify");
  } else {
    static std::atomic<int> counter{0};
    std::random_device rd;
    s->address_ = "@drel-notify-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s->address_.data(), s->address_.size());
  // The leading NUL marks an abstract name, while address_ keeps the "@" form. The length given to
  // bind counts no terminator, because in an abstract name every counted byte belongs to the name.
  if (kind == Kind::abstract) addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s->address_.size());
  s->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return Error::make(std::string("socket: ") + std::strerror(errno));
  if (::bind(s->fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Error::make("bind " + s->address_ + ": " + std::strerror(errno));
  }
  return s;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> NotifySocket::pending() {
  std::vector<std::string> all;
  for (std::string m = receive(std::chrono::milliseconds(0)); !m.empty();
       m = receive(std::chrono::milliseconds(0))) {
    all.push_back(std::move(m));
  }
  return all;
}

}  // namespace drel::test
