#include "tests/support/listen_ports.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/tcp_table.h"
#include "tests/support/tempdir.h"

namespace drel::test {

namespace {

constexpr std::string_view kSocketLink = "socket:[";
constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp

// The inodes of the sockets a process has open.
void socketInodes(pid_t pid, std::set<unsigned long>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    char target[128];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (t.starts_with(kSocketLink) && t.ends_with("]")) {
      inodes.insert(std::strtoul(std::string(t.substr(kSocketLink.size())).c_str(), nullptr, 10));
    }
  }
  ::closedir(d);
}

// Whether a socket bound to the address takes connections to 127.0.0.1.
bool takes127(const sockaddr_storage& a, bool v6only) {
  if (a.ss_family == AF_INET) {
    const in_addr_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr);
    return ip == INADDR_LOOPBACK || ip == INADDR_ANY;
  }
  if (a.ss_family != AF_INET6 || v6only) return false;
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
  static const in6_addr mapped127 = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}};
  return IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_ARE_ADDR_EQUAL(&ip, &mapped127);
}

// The port of a listening TCP socket, from a copy of the descriptor; 0 for
// any other socket, and with `only127` for one that 127.0.0.1 does not
// reach.
int listeningPort(int fd, bool only127) {
  int listening = 0, type = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return 0;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  sockaddr_storage a{};
  len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (only127) {
    int v6only = 0;
    len = sizeof v6only;
    if (a.ss_family == AF_INET6) ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    if (!takes127(a, v6only != 0)) return 0;
  }
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// Adds the listening ports of the process's sockets, each looked at through
// a copy of its descriptor. False when the process's descriptors cannot be
// copied (no pidfd_getfd, or no right to trace it); a process that has
// ended counts as done.
bool listenersByCopy(pid_t pid, bool only127, std::set<int>& ports) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  bool ok = true;
  while (d != nullptr && ok) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    char target[128];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).starts_with(kSocketLink)) {
      continue;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
    if (fd < 0) {
      // Closed meanwhile, or the process is gone: nothing to see there.
      ok = errno == EBADF || errno == ESRCH;
      continue;
    }
    if (const int port = listeningPort(fd, only127)) ports.insert(port);
    ::close(fd);
  }
  if (d != nullptr) ::closedir(d);
  ::close(pidfd);
  return ok;
}

// Listening sockets of a /proc/net table whose inode is one of `inodes`;
// with `only127`, those bound to 127.0.0.1 or to a wildcard address (the
// table does not tell whether an IPv6 socket takes IPv4 connections; Linux
// lets it by default).
void listeners(const char* table, const std::set<unsigned long>& inodes, bool only127,
               std::set<int>& ports) {
  for (const TcpRow& row : tcpTable(table)) {
    if (row.state != kListen || inodes.count(row.inode) == 0) continue;
    if (only127 && row.localIp != "0100007F" && row.localIp != "00000000" &&
        row.localIp != std::string(32, '0') && row.localIp != "0000000000000000FFFF00000100007F") {
      continue;
    }
    ports.insert(row.localPort);
  }
}

std::vector<int> listening(const std::vector<pid_t>& pids, bool only127) {
  std::set<int> ports;
  bool copied = true;
  for (const pid_t pid : pids) copied = copied && listenersByCopy(pid, only127, ports);
  if (copied) return {ports.begin(), ports.end()};

  ports.clear();
  std::set<unsigned long> inodes;
  for (const pid_t pid : pids) socketInodes(pid, inodes);
  if (!inodes.empty()) {
    listeners("/proc/net/tcp", inodes, only127, ports);
    listeners("/proc/net/tcp6", inodes, only127, ports);
  }
  return {ports.begin(), ports.end()};
}

}  // namespace

std::vector<int> listeningPorts(const std::vector<pid_t>& pids) {
  return listening(pids, false);
}

std::vector<int> listeningPortsOn127(const std::vector<pid_t>& pids) {
  return listening(pids, true);
}

}  // namespace drel::test
