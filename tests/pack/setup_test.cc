// scripts/setup: what its build-only mode, which scripts/build uses, and
// its demo mode, which scripts/demo uses, bring onto a machine. Reads the
// package database of this machine, where the full setup has installed
// everything.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/pack/pack_support.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

// The packages of scripts/setup's mode, with everything they depend on,
// that would start a service a base system does not already run: those
// that ship a systemd unit or an init script and are neither essential nor
// of the priorities that every Debian system has.
std::vector<std::string> servicePackages(const std::string& mode) {
  const std::string script = R"(set -e
cd "$1"
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $(bash scripts/setup --list $2) |
  grep -v '^ ' | tr -d '<>' | sed 's/:.*//' | sort -u >"$3/closure"
dpkg -S '/lib/systemd/system/*.service' '/lib/systemd/system/*.socket' \
    '/lib/systemd/system/*.timer' '/usr/lib/systemd/system/*.service' \
    '/usr/lib/systemd/system/*.socket' '/usr/lib/systemd/system/*.timer' '/etc/init.d/*' \
    2>/dev/null | sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u |
  xargs dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
  awk '$2 != "yes" && $3 != "required" && $3 != "important" { print $1 }' |
  sort -u >"$3/services"
comm -12 "$3/closure" "$3/services")";
  auto dir = TempDir::create("drel-setup");
  EXPECT_TRUE(dir.ok()) << dir.error().text();
  if (!dir.ok()) return {};
  EXPECT_FALSE(writeFile(dir->file("services.sh"), script));
  const ShellOutcome r = sh("sh " + dir->file("services.sh") + " " + DREL_SOURCE_DIR + " '" + mode +
                            "' " + dir->path());
  EXPECT_EQ(r.status, 0) << r.output;
  return split(r.output, '\n');
}

TEST(BuildSetup, InstallsNothingThatStartsAService) {
  EXPECT_EQ(servicePackages("build"), std::vector<std::string>{})
      << "scripts/setup build brings these services onto the machine";
  // The full setup does bring the test servers: the check sees them.
  const std::vector<std::string> all = servicePackages("");
  for (const std::string p : {"openssh-server", "tinyproxy", "nginx-common"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), p), all.end())
        << p << " not found among " << testing::PrintToString(all);
  }
}

TEST(DemoSetup, BringsTheSshServerAndNoOtherService) {
  EXPECT_EQ(servicePackages("demo"), std::vector<std::string>{"openssh-server"})
      << "scripts/setup demo brings these services onto the machine";
}

}  // namespace
}  // namespace drel::test
