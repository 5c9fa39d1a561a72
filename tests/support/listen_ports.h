#pragma once
// The TCP ports that given processes listen on, read from /proc. Tests use
// it to find the port sshd opened for a remote forward: the forward's
// listener belongs to the per-connection process, and sshd picks its port.

#include <sys/types.h>

#include <vector>

namespace drel::test {

// The ports of listening TCP sockets (IPv4 and IPv6) held open by any of
// the processes, sorted, each once.
std::vector<int> listeningPorts(const std::vector<pid_t>& pids);

}  // namespace drel::test
