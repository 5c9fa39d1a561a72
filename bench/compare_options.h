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
  // Row 8, the shaped uplink: the measured window, the warm-up before it,
  // and how long a small request may wait for its answer, in seconds.
  int shapedSeconds = 30;
  int shapedWarmup = 5;
  int answerLimit = 15;
  // Row 9, the long link: MiB each way, and fresh connections timed.
  int longMiB = 64;
  int longAnswers = 5;
  // Row 10, the budget: connections, and MiB each sends.
  int budgetConnections = 100;
  int budgetMiB = 8;
  std::string out;
  std::set<int> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  bool any(std::initializer_list<int> some) const {
    for (const int r : some) {
      if (rows.count(r) != 0) return true;
    }
    return false;
  }
};

// Rows 8-10 by name, for --rows.
inline constexpr int kShapedRow = 8;
inline constexpr int kLongRow = 9;
inline constexpr int kBudgetRow = 10;
inline constexpr int kRowCount = 10;

// The options from the command line; a wrong one prints the usage and
// exits with 2.
CompareOptions parseCompareOptions(int argc, char** argv);

}  // namespace drel::bench
