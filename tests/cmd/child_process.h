#pragma once
// Runs a program as a child process with exactly the given environment and
// collects its standard output, standard error and exit status. A child
// that outlives the time limit is killed.

#include <chrono>
#include <string>
#include <vector>

namespace drel::cli {

struct ChildOutcome {
  std::string out, err;
  int status = -1;  // the exit status; 128 + n after signal n
  bool timedOut = false;
  std::string failure;  // why the child could not be run, if it could not
};

ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace drel::cli
