#pragma once
// Helpers of the tests of the installable forms: shell commands run to
// their end, and the install layout the build was configured with.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace drel::test {

struct ShellOutcome {
  int status = -1;     // -1 when it could not run or was killed
  std::string output;  // standard output and error together, or why it could not run
};

// Runs `script` with /bin/sh, the environment of the test plus `env`
// ("NAME=value"), and a time limit.
ShellOutcome sh(const std::string& script, const std::vector<std::string>& env = {},
                std::chrono::seconds limit = std::chrono::seconds(180));

// The pieces of `text` between separators, empty ones left out.
std::vector<std::string> split(std::string_view text, char sep);

// The public headers of the library, relative to the repository's root.
std::vector<std::string> publicHeaders();

}  // namespace drel::test
