#include "bench/compare_options.h"

#include <cstdio>
#include <cstdlib>

namespace drel::bench {
namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: compare_bench [--quick] [--rounds N] [--iperf-seconds N] [--iperf-omit N]\n"
               "         [--parallel-both-ciphers] [--requests N] [--ssh-n-request-rounds N]\n"
               "         [--wrk-seconds N] [--open N] [--idle-ms N] [--many N] [--rows 1,2,...]\n"
               "         [--out DIR]\n");
  std::exit(2);
}

}  // namespace

CompareOptions parseCompareOptions(int argc, char** argv) {
  CompareOptions o;
  auto number = [&](int& i, int lo, int hi) {
    if (i + 1 >= argc) usage();
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < lo || v > hi) usage();
    return static_cast<int>(v);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    } else if (a == "--rows") {
      if (i + 1 >= argc) usage();
      o.rows.clear();
      for (const char* p = argv[++i]; *p != '\0'; ++p) {
        if (*p == ',') continue;
        if (*p < '1' || *p > '7') usage();
        o.rows.insert(*p - '0');
      }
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
