/*
 * Takes snapshots of the process's threads and descriptors from /proc/self, and compares them. A
 * test takes one set of ids before and one after, passes both to added, and hands the difference
 * to describeFds, which joins each descriptor's link target with the kernel's TCP tables by socket
 * inode. tunnelsOwn then narrows that list. Nothing is cached, so each call sees the state of its
 * own moment.
 */
#include "tests/sdk/process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "tests/support/tcp_table.h"

namespace drel::test {

namespace {

// The numeric entries of a directory under /proc.
std::set<int> numericEntries(const char* path) {
  std::set<int> ids;
  DIR* d = ::opendir(path);
  if (d == nullptr) return ids;
  // Listing /proc/self/fd opens a descriptor that shows up in the listing itself; it is gone after
  // closedir, so it is left out.
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v != own) ids.insert(static_cast<int>(v));
  }
  ::closedir(d);
  return ids;
}

// Socket inode to (local port, remote port), for every TCP socket of the
// network namespace.
std::map<unsigned long, std::pair<int, int>> tcpSockets() {
  std::map<unsigned long, std::pair<int, int>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const TcpRow& row : tcpTable(table)) out[row.inode] = {row.localPort, row.remotePort};
  }
  return out;
}

}  // namespace

std::set<int> threadIds() {
  return numericEntries("/proc/self/task");
}

std::set<int> openFds() {
  return numericEntries("/proc/self/fd");
}

std::string FdInfo::text() const {
  std::string s = std::to_string(fd) + " " + target;
  if (tcp) s += " tcp :" + std::to_string(localPort) + " -> :" + std::to_string(remotePort);
  return s;
}

std::vector<FdInfo> describeFds(const std::set<int>& fds) {
  // Read once, before the links: a socket connected after this point is still listed, but with tcp
  // false.
  const auto sockets = tcpSockets();
  std::vector<FdInfo> out;
  for (const int fd : fds) {
    FdInfo info;
    info.fd = fd;
    char buf[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero, so the target's length comes from n.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) continue;  // closed meanwhile
    info.target.assign(buf, static_cast<std::size_t>(n));
    if (info.target.rfind("socket:[", 0) == 0) {
      // For "socket:[1234]" the substring is "1234]", and stoul stops at the bracket, giving 1234.
      const unsigned long inode = std::stoul(info.target.substr(8));
      // Sockets of other kinds, such as Unix ones, have no row here and keep tcp false.
      if (const auto it = sockets.find(inode); it != sockets.end()) {
        info.tcp = true;
        info.localPort = it->second.first;
        info.remotePort = it->second.second;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string describe(const std::vector<FdInfo>& fds) {
  std::string s;
  for (const auto& f : fds) s += "\n  " + f.text();
  return s;
}

std::vector<FdInfo> tunnelsOwn(const std::vector<FdInfo>& fds, const std::vector<int>& peerPorts) {
  std::vector<FdInfo> own;
  for (const auto& f : fds) {
    const bool loop = f.target == "anon_inode:[eventpoll]" || f.target == "anon_inode:[timerfd]";
    const bool peer =
        f.tcp && std::find(peerPorts.begin(), peerPorts.end(), f.remotePort) != peerPorts.end();
    if (loop || peer) own.push_back(f);
  }
  return own;
}

std::set<int> added(const std::set<int>& before, const std::set<int>& now) {
  std::set<int> out;
  for (const int v : now) {
    if (!before.count(v)) out.insert(v);
  }
  return out;
}

bool eventually(const std::function<bool()>& cond, Duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // Tested before the clock, so cond runs at least once even with a zero limit.
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace drel::test
