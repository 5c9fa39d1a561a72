#pragma once
// Runs the demo (scripts/demo) with a drel-tiny program and checks what the
// README promises: the page is reachable through the printed URL, and
// Ctrl-C leaves nothing running and no directory behind. Reports through
// GoogleTest's assertions; needs root, as the demo does.

#include <string>

namespace drel::test {

// `demoPath` is the drel_demo program, `drelTiny` the program it runs.
void checkDemo(const std::string& demoPath, const std::string& drelTiny);

}  // namespace drel::test
