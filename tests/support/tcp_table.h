#pragma once
// The rows of the kernel's TCP socket tables (/proc/net/tcp and tcp6):
// every TCP socket of the network namespace, as tests look at them.

#include <string>
#include <vector>

namespace drel::test {

struct TcpRow {
  unsigned long inode = 0;
  std::string localIp;  // as the table writes it: hex, in the kernel's byte order
  int localPort = 0;
  int remotePort = 0;
  std::string state;  // "0A" is LISTEN
};

// The rows of one table ("/proc/net/tcp" or "/proc/net/tcp6"); rows that
// do not read are left out.
std::vector<TcpRow> tcpTable(const char* path);

}  // namespace drel::test
