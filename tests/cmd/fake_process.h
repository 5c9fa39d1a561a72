#pragma once
// A process for in-process tests of the front end: it records what goes to
// each stream (and in how many writes), answers from a fixed environment,
// records exit requests instead of ending, and shows a fixed clock.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cmd/drel-tiny/process.h"

namespace drel::cli {

struct FakeProcess {
  std::string out, err;
  std::vector<std::string> outWrites, errWrites;
  std::map<std::string, std::string> env;
  std::vector<int> exits;
  std::chrono::system_clock::time_point now{};
  bool outFails = false;

  Process process() {
    Process p;
    p.out = [this](std::string_view s) {
      outWrites.emplace_back(s);
      if (outFails) return false;
      out += s;
      return true;
    };
    p.err = [this](std::string_view s) {
      errWrites.emplace_back(s);
      err += s;
      return true;
    };
    p.getenv = [this](const std::string& name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    p.exit = [this](int status) { exits.push_back(status); };
    p.now = [this] { return now; };
    return p;
  }
};

}  // namespace drel::cli
