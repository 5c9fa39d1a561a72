// compare_bench's options: what runs, how long and how often.
#pragma once

#include <initializer_list>
#include <set>
#include <string>

namespace drel::bench {

struct CompareOptions {
  int rounds = 3;
  int iperfSeconds = 4;
  int iperfOmit = 1;
  bool parallelBothCiphers = false;
  int requests = 2000;
  int sshNRequestRounds = 1;
  int wrkSeconds = 4;
  int wrkConnections = 64;
  int open = 1000;
  int idleMs = 1000;
  int many = 10000;
  std::string out;
  std::set<int> rows = {1, 2, 3, 4, 5, 6, 7};

  bool any(std::initializer_list<int> some) const {
    for (const int r : some) {
      if (rows.count(r) != 0) return true;
    }
    return false;
  }
};

// The options from the command line; a wrong one prints the usage and
// exits with 2.
CompareOptions parseCompareOptions(int argc, char** argv);

}  // namespace drel::bench
