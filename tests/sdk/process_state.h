#pragma once
// What the test process holds right now, read from /proc/self: its threads
// and its open descriptors, so that a test can show that a tunnel leaves
// nothing behind.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <drel/time.h>

namespace drel::test {

// The ids of the process's threads.
std::set<int> threadIds();
// The process's open file descriptors.
std::set<int> openFds();

// One open descriptor: what /proc/self/fd says it is and, for a TCP
// socket, its ports.
struct FdInfo {
  int fd = -1;
  std::string target;  // "socket:[1234]", "anon_inode:[eventpoll]", "/dev/null", ...
  bool tcp = false;
  int localPort = 0;
  int remotePort = 0;

  // "7 socket:[1234] tcp :40112 -> :22" and the like, for failure messages.
  std::string text() const;
};
std::vector<FdInfo> describeFds(const std::set<int>& fds);
std::string describe(const std::vector<FdInfo>& fds);

// Descriptors that only a tunnel opens: its event loop's, and sockets
// whose peer is one of `peerPorts` (the control plane, the node, the local
// service: the harness's own sockets there have these ports on their local
// side).
std::vector<FdInfo> tunnelsOwn(const std::vector<FdInfo>& fds, const std::vector<int>& peerPorts);

// What is in `now` and not in `before`.
std::set<int> added(const std::set<int>& before, const std::set<int>& now);

// Polls `cond` every few milliseconds until it holds or `limit` passes;
// returns its last value.
bool eventually(const std::function<bool()>& cond, Duration limit);

}  // namespace drel::test
