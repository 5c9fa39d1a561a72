#include "tests/support/listen_ports.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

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

// Listening sockets of a /proc/net table whose inode is one of `inodes`.
void listeners(const char* table, const std::set<unsigned long>& inodes, std::set<int>& ports) {
  std::istringstream in(readFile(table));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (state != kListen || colon == std::string::npos || inodes.count(inode) == 0) continue;
    ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
  }
}

}  // namespace

std::vector<int> listeningPorts(const std::vector<pid_t>& pids) {
  std::set<unsigned long> inodes;
  for (const pid_t pid : pids) socketInodes(pid, inodes);
  std::set<int> ports;
  if (!inodes.empty()) {
    listeners("/proc/net/tcp", inodes, ports);
    listeners("/proc/net/tcp6", inodes, ports);
  }
  return {ports.begin(), ports.end()};
}

}  // namespace drel::test
