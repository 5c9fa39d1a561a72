/*
 * Makes name lookups hang on purpose. A thread started by the constructor reads DNS queries from a
 * UDP socket, answers NXDOMAIN if a label is exactly "nxdomain" and otherwise only counts the
 * query. Separately, usePrivateResolver() mounts a generated resolv.conf over the system's in a
 * mount namespace of its own, which sends lookups to such a server.
 */
#include "tests/support/silent_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tests/support/tempdir.h"

namespace drel::test {

namespace {

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

SilentDNS::SilentDNS(const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // resolv.conf's nameserver line takes no port, so the server has to sit on 53.
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // On failure no thread starts, and the destructor closes the socket if there is one.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = sysError("bind udp " + address + ":53");
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

SilentDNS::~SilentDNS() {
  stop_ = true;
  // Joined before the close, so serve() never polls a descriptor that is closed or reused.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SilentDNS::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms time-out lets the loop notice stop_ when no queries arrive.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A DNS header is 12 bytes; anything shorter is dropped uncounted.
    if (n < 12) continue;
    // The question's name, label by label, and where the question ends.
    std::size_t at = 12;
    bool nxdomain = false;
    // Each label is a length byte and its text. For "nxdomain.test" at goes from 12 to 21 to 26,
    // where the zero byte ends the name, and the question ends at 31.
    while (at < static_cast<std::size_t>(n) && q[at] != 0) {
      const std::size_t label = q[at];
      nxdomain |= std::string_view(reinterpret_cast<char*>(q + at + 1), label) == "nxdomain";
      at += label + 1;
    }
    const std::size_t end = at + 5;  // the root label, type and class
    if (end > static_cast<std::size_t>(n)) continue;
    if (!nxdomain) {
      ++unanswered_;
      continue;
    }
    q[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));  // a response; recursion as asked
    q[3] = 0x83;                                             // recursion available; NXDOMAIN
    // Zeroes the answer, authority and additional counts, while the id and question count stay.
    // Only end bytes are sent, so additional records of the query are cut off to match.
    std::memset(q + 6, 0, 6);                                // no answer records
    ::sendto(fd_, q, end, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string silentDNSAddress() {
  const int pid = ::getpid();
  // Pid 4660 gives 127.53.18.162. The last number stays within 2 to 251.
  return "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid % 250 + 2);
}

std::string usePrivateResolver(const std::string& server) {
  if (::unshare(CLONE_NEWNS) != 0) return sysError("unshare(CLONE_NEWNS)");
  // Without this, a shared mount would pass the bind mount below on to the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sysError("make the mounts private");
  }
  auto dir = TempDir::create("drel-resolver");
  if (!dir.ok()) return dir.error().text();
  const std::string conf = dir->file("resolv.conf");
  // One try, and a long one: an unanswered lookup stays blocked.
  if (Error e =
          writeFile(conf, "nameserver " + server + "\noptions timeout:30 attempts:1\n", 0644)) {
    return e.text();
  }
  // The bind mount holds on to the file itself, so it stays readable after dir is gone.
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return sysError("bind " + conf + " over /etc/resolv.conf");
  }
  return {};
}

}  // namespace drel::test
