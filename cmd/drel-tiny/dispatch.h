#pragma once
// The entry point's decision: the first argument picks the version line,
// the run command, or the usage text.

#include <string>
#include <vector>

#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// Handles the arguments after the program name and returns the exit status.
int dispatch(const std::vector<std::string>& args, const Process& proc);

}  // namespace drel::cli
