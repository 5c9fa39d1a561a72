/*
 * Turns the command line into a CompareOptions. The struct's defaults stand until an argument
 * overwrites them, and arguments are taken from left to right, so a later one wins over an earlier
 * one. An unknown option, a missing value or a number out of range ends the process in usage(), so
 * no error comes back to the caller.
 */
#include "bench/compare_options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace drel::bench {
namespace {

// The checks below do not return after calling this: they count on it to end the process.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: compare_bench [--quick] [--rounds N] [--iperf-seconds N] [--iperf-omit N]\n"
               "         [--parallel-both-ciphers] [--requests N] [--ssh-n-request-rounds N]\n"
               "         [--wrk-seconds N] [--open N] [--idle-ms N] [--many N]\n"
               "         [--shaped-seconds N] [--shaped-warmup N] [--answer-limit N]\n"
               "         [--long-mib N] [--long-answers N] [--budget-connections N]\n"
               "         [--budget-mib N] [--rows 1,2,...,shaped,long,budget] [--out DIR]\n");
  std::exit(2);
}

}  // namespace

CompareOptions parseCompareOptions(int argc, char** argv) {
  CompareOptions o;
  // Takes the argument after argv[i] and moves the caller's i onto it, so that the loop's own ++i
  // goes to the next option. Both bounds are allowed values.
  auto number = [&](int& i, int lo, int hi) {
    if (i + 1 >= argc) usage();
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    // Trailing characters are refused, as in "5s". strtol clamps a number too big for long, and
    // the range test then turns it away.
    if (*end != '\0' || v < lo || v > hi) usage();
    return static_cast<int>(v);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // These fields are written at once, so the order matters: "--quick --rounds 5" runs 5 rounds,
    // "--rounds 5 --quick" runs 1.
    if (a == "--quick") {
      o.rounds = 1;
      o.iperfSeconds = 1;
      o.iperfOmit = 0;
      o.requests = 20;
      o.wrkSeconds = 1;
      o.wrkConnections = 8;
      o.open = 20;
      o.idleMs = 100;
      o.many = 200;
      o.shapedSeconds = 3;
      o.shapedWarmup = 1;
      o.answerLimit = 5;
      o.longMiB = 4;
      o.longAnswers = 2;
      o.budgetConnections = 10;
      o.budgetMiB = 1;
    } else if (a == "--rounds") {
      o.rounds = number(i, 1, 20);
    } else if (a == "--iperf-seconds") {
      o.iperfSeconds = number(i, 1, 60);
    } else if (a == "--iperf-omit") {
      o.iperfOmit = number(i, 0, 10);
    } else if (a == "--parallel-both-ciphers") {
      o.parallelBothCiphers = true;
    } else if (a == "--requests") {
      o.requests = number(i, 1, 100000);
    } else if (a == "--ssh-n-request-rounds") {
      o.sshNRequestRounds = number(i, 0, 20);
    } else if (a == "--wrk-seconds") {
      o.wrkSeconds = number(i, 1, 60);
    } else if (a == "--open") {
      o.open = number(i, 1, 5000);
    } else if (a == "--idle-ms") {
      o.idleMs = number(i, 0, 60000);
    } else if (a == "--many") {
      o.many = number(i, 1, 100000);
    } else if (a == "--shaped-seconds") {
      o.shapedSeconds = number(i, 1, 600);
    } else if (a == "--shaped-warmup") {
      o.shapedWarmup = number(i, 0, 60);
    } else if (a == "--answer-limit") {
      o.answerLimit = number(i, 1, 300);
    } else if (a == "--long-mib") {
      o.longMiB = number(i, 1, 4096);
    } else if (a == "--long-answers") {
      o.longAnswers = number(i, 1, 1000);
    } else if (a == "--budget-connections") {
      o.budgetConnections = number(i, 1, 1000);
    } else if (a == "--budget-mib") {
      o.budgetMiB = number(i, 1, 256);
    } else if (a == "--rows") {
      if (i + 1 >= argc) usage();
      // Drops the default rows and those of an earlier --rows: the last list counts alone.
      o.rows.clear();
      std::stringstream list(argv[++i]);
      // Empty items are skipped and the set drops duplicates: "1,,3,3,long" gives 1, 3 and 9.
      for (std::string r; std::getline(list, r, ',');) {
        if (r == "shaped") {
          o.rows.insert(kShapedRow);
        } else if (r == "long") {
          o.rows.insert(kLongRow);
        } else if (r == "budget") {
          o.rows.insert(kBudgetRow);
        } else if (!r.empty()) {
          char* end = nullptr;
          const long n = std::strtol(r.c_str(), &end, 10);
          if (*end != '\0' || n < 1 || n > kRowCount) usage();
          o.rows.insert(static_cast<int>(n));
        }
      }
      // A list such as "," names no row at all.
      if (o.rows.empty()) usage();
    } else if (a == "--out") {
      if (i + 1 >= argc) usage();
      o.out = argv[++i];
    } else {
      usage();
    }
  }
  return o;
}

}  // namespace drel::bench
