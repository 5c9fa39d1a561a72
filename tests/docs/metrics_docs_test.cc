// The README's "Metrics" section shows what the program serves: every
// metric it exposes has a row there, and the example alerting rules are the
// very file the suite checks with promtool.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/drel-tiny/metrics.h"

namespace drel::cli {
namespace {

std::string readSource(const std::string& name) {
  std::ifstream in(std::string(DREL_SOURCE_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MetricsDocs, ReadmeShowsEveryMetricAndTheCheckedRules) {
  const std::string readme = readSource("README.md");
  ASSERT_FALSE(readme.empty());
  std::istringstream text(metricsText(StatsSnapshot{}));
  int families = 0;
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    ++families;
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_TRUE(readme.find("| `" + name + "`") != std::string::npos ||
                readme.find("| `" + name + "{") != std::string::npos)
        << name << " has no row in the README's metrics table";
  }
  EXPECT_GT(families, 0);
  const std::string rules = readSource("docs/metrics-alerts.yml");
  ASSERT_FALSE(rules.empty());
  EXPECT_NE(readme.find("```yaml\n" + rules + "```\n"), std::string::npos)
      << "the README does not show docs/metrics-alerts.yml as it stands";
}

}  // namespace
}  // namespace drel::cli
