// Runs the demo as scripts/demo does, with the program of the build tree.
// Needs root, as the demo does.

#include <gtest/gtest.h>

#include "tests/demo/demo_check.h"

namespace drel::test {
namespace {

TEST(Demo, ServesThePageAndCleansUpOnCtrlC) {
  checkDemo(DREL_DEMO_PATH, DREL_TINY_PATH);
}

}  // namespace
}  // namespace drel::test
