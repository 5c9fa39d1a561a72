/*
 * Maps the first argument to an action and an exit status; no argument or an unknown word prints
 * the usage and gives 2.
 */
#include "cmd/drel-tiny/dispatch.h"

#include "cmd/drel-tiny/run.h"
#include "cmd/drel-tiny/usage.h"
#include "pkg/build/version.h"

namespace drel::cli {

int dispatch(const std::vector<std::string>& args, const Process& proc, const ForwardFn& forward) {
  if (args.empty()) {
    proc.err(kUsage);
    return 2;
  }
  const std::string& word = args.front();
  if (word == "http" || word == "tcp") {
    // run gets the word apart from the rest: {"http", "8080"} becomes "http" and {"8080"}.
    return run(word, std::vector<std::string>(args.begin() + 1, args.end()), proc, forward);
  }
  if (word == "version" || word == "--version" || word == "-v") {
    proc.out(std::string(build::Version) + "\n");
    return 0;
  }
  proc.err(kUsage);
  return 2;
}

}  // namespace drel::cli
