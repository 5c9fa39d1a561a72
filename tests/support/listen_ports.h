#pragma once
// The TCP ports that given processes listen on. Tests use it to find the
// port sshd opened for a remote forward: the forward's listener belongs to
// the per-connection process, and sshd picks its port.
//
// Each socket of the processes is looked at through a copy of its
// descriptor (pidfd_getfd, which needs the right to trace them, as root
// has); where that is not possible, the socket tables of /proc/net are
// read instead. Those list every socket of the machine, and after a
// benchmark has left tens of thousands in TIME_WAIT a single read takes a
// tenth of a second.

#include <sys/types.h>

#include <vector>

namespace drel::test {

// The ports of listening TCP sockets (IPv4 and IPv6) held open by any of
// the processes, sorted, each once.
std::vector<int> listeningPorts(const std::vector<pid_t>& pids);

// The same, but only sockets that take connections to 127.0.0.1: bound to
// it or to a wildcard address. A server that listens on ::1 and 127.0.0.1
// (sshd's remote forward of "localhost") opens one after the other, and a
// client that dials 127.0.0.1 in between is refused.
std::vector<int> listeningPortsOn127(const std::vector<pid_t>& pids);

}  // namespace drel::test
