#pragma once
// The entry point's decision: the first argument picks the version line,
// the run command, or the usage text.

#include <string>
#include <vector>

#include "cmd/drel-tiny/process.h"
#include "cmd/drel-tiny/run.h"

namespace drel::cli {

// Handles the arguments after the program name and returns the exit status.
// `forward` runs the tunnel of the http and tcp commands.
int dispatch(const std::vector<std::string>& args, const Process& proc, const ForwardFn& forward);

}  // namespace drel::cli
