#include <string>
#include <vector>

#include "cmd/drel-tiny/dispatch.h"
#include "cmd/drel-tiny/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return drel::cli::dispatch(args, drel::cli::Process::real());
}
