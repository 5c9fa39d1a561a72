/*
 * Takes the whole table as text from readFile and turns the lines after the heading into TcpRow
 * values. A path that cannot be read gives an empty result, just like a table without sockets.
 */
#include "tests/support/tcp_table.h"

#include <cstdlib>
#include <sstream>

#include "tests/support/tempdir.h"

namespace drel::test {

std::vector<TcpRow> tcpTable(const char* path) {
  std::vector<TcpRow> rows;
  std::istringstream in(readFile(path));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, queues, timer, retransmits, uid, timeout;
    TcpRow row;
    // Columns are separated by blanks and read in order, so the unused ones must still be
    // extracted to reach the inode.
    if (!(fields >> sl >> local >> remote >> row.state >> queues >> timer >> retransmits >> uid >>
          timeout >> row.inode)) {
      continue;
    }
    const auto localColon = local.rfind(':');
    const auto remoteColon = remote.rfind(':');
    if (localColon == std::string::npos || remoteColon == std::string::npos) continue;
    row.localIp = local.substr(0, localColon);
    // Ports are hexadecimal: "0100007F:1F90" gives localIp "0100007F" and localPort 8080.
    row.localPort = static_cast<int>(std::strtol(local.c_str() + localColon + 1, nullptr, 16));
    row.remotePort = static_cast<int>(std::strtol(remote.c_str() + remoteColon + 1, nullptr, 16));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace drel::test
