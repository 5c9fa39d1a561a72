// The Debian packages that cpack makes of this build tree (the
// DebianPackages.Build test makes them before these run): what they hold,
// that they install into a temporary root with the program where the
// service unit expects it, that systemd accepts the unit, and that the
// packaged program runs the demo stack. Needs root, as dpkg and the demo do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/demo/demo_check.h"
#include "tests/pack/pack_support.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

std::string arch() {
  const ShellOutcome r = sh("dpkg --print-architecture");
  return r.status == 0 ? split(r.output, '\n').at(0) : "unknown";
}

std::string deb(const std::string& package) {
  return std::string(DREL_DEBS) + "/" + package + "_" + DREL_VERSION + "_" + arch() + ".deb";
}

// "mode owner path" (with " -> target" for a link) of every entry of the
// package that is not a directory, sorted.
std::vector<std::string> entries(const std::string& debFile) {
  const ShellOutcome r = sh("dpkg-deb -c " + debFile);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> all;
  for (const std::string& line : split(r.output, '\n')) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, rest;
    in >> mode >> owner >> size >> date >> time;
    std::getline(in >> std::ws, rest);
    if (!mode.starts_with("d")) all.push_back(mode + " " + owner + " " + rest);
  }
  std::sort(all.begin(), all.end());
  return all;
}

// The package names in the Depends field.
std::vector<std::string> depends(const std::string& debFile) {
  const ShellOutcome r = sh("dpkg-deb -f " + debFile + " Depends");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> names;
  for (const std::string& d : split(r.output, ',')) {
    names.push_back(split(d, ' ').at(0));
  }
  return names;
}

TEST(DebianPackages, HoldTheProgramAndTheLibraryWithComputedDependencies) {
  const std::string lib = std::string("./usr/") + DREL_LIBDIR + "/";
  const std::string file = "-rw-r--r-- root/root ";
  const std::string link = "lrwxrwxrwx root/root ";
  std::vector<std::string> dev = {
      file + lib + "cmake/drel/drelConfig.cmake",
      file + lib + "cmake/drel/drelConfigVersion.cmake",
      file + lib + "cmake/drel/drelTargets-" + DREL_BUILD_TYPE + ".cmake",
      file + lib + "cmake/drel/drelTargets.cmake",
      file + lib + "libdrel.a",
      link + lib + "libdrel.so -> libdrel.so." + DREL_SOVERSION,
      link + lib + "libdrel.so." + DREL_SOVERSION + " -> libdrel.so." + DREL_VERSION,
      file + lib + "libdrel.so." + DREL_VERSION,
      file + lib + "pkgconfig/drel.pc",
  };
  for (const std::string& h : publicHeaders()) dev.push_back(file + "./usr/include/" + h);
  const struct {
    std::string package;
    std::vector<std::string> entries;
    std::vector<std::string> someDepends;
  } cases[] = {
      {"drel-tiny",
       {
           "-rwxr-xr-x root/root ./usr/bin/drel-tiny",
           file + "./usr/lib/systemd/system/drel-tiny@.service",
           file + "./usr/share/bash-completion/completions/drel-tiny",
           file + "./usr/share/fish/vendor_completions.d/drel-tiny.fish",
           file + "./usr/share/zsh/vendor-completions/_drel-tiny",
           file + "./usr/share/doc/drel-tiny/examples/tunnel.env",
           file + "./usr/share/man/man1/drel-tiny.1.gz",
       },
       // From the libraries the program links, and libcurl, which it loads
       // for the control plane's calls.
       {"libc6", "libcurl4", "libssl3"}},
      {"libdrel-dev",
       dev,
       // The C++ runtime from the shared library; the headers for builds
       // that use the CMake package, which need no curl headers.
       {"libc6", "libcurl4", "libssl3", "libstdc++6", "libssl-dev", "libasio-dev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string debFile = deb(c.package);
    std::vector<std::string> expected = c.entries;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(debFile), expected);
    const std::vector<std::string> got = depends(debFile);
    for (const std::string& d : c.someDepends) {
      EXPECT_NE(std::find(got.begin(), got.end(), d), got.end())
          << d << " is missing from Depends: " << testing::PrintToString(got);
    }
  }
}

// The program's package installed with dpkg into a fresh temporary root.
// The libraries it depends on are those of this machine, which the fresh
// package database does not know of. (The library's package runs ldconfig
// after it is installed, which a root without a system cannot do.)
class InstalledProgram {
 public:
  InstalledProgram() {
    auto dir = TempDir::create("drel-deb-root");
    EXPECT_TRUE(dir.ok()) << dir.error().text();
    if (!dir.ok()) return;
    root_ = std::move(*dir);
    const std::string admin = root_.file("var/lib/dpkg");
    const ShellOutcome made =
        sh("mkdir -p " + admin + "/info " + admin + "/updates && : > " + admin + "/status");
    EXPECT_EQ(made.status, 0) << made.output;
    const ShellOutcome r = sh("dpkg --instdir=" + root_.path() + " --admindir=" + admin +
                              " --force-depends -i " + deb("drel-tiny"));
    EXPECT_EQ(r.status, 0) << r.output;
    ok_ = made.status == 0 && r.status == 0;
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& inside) const { return root_.path() + inside; }
  std::string unit() const { return path("/usr/lib/systemd/system/drel-tiny@.service"); }

  // The program that the unit's ExecStart= runs, as a path on the target
  // system.
  std::string unitProgram() const {
    std::ifstream in(unit());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ExecStart=")) return split(line.substr(10), ' ').at(0);
    }
    return "";
  }

 private:
  TempDir root_;
  bool ok_ = false;
};

TEST(DebianPackages, InstallIntoATemporaryRootWithTheProgramWhereTheUnitRunsIt) {
  const InstalledProgram installed;
  ASSERT_TRUE(installed.ok());
  const std::string admin = "--admindir=" + installed.path("/var/lib/dpkg");
  const ShellOutcome status =
      sh("dpkg-query " + admin + " -W -f '${Package} ${Status} ${Version}\\n'");
  EXPECT_EQ(status.output, std::string("drel-tiny install ok installed ") + DREL_VERSION + "\n");

  const std::string program = installed.unitProgram();
  ASSERT_TRUE(program.starts_with("/")) << "ExecStart= of " << installed.unit();
  struct stat st {};
  ASSERT_EQ(::stat(installed.path(program).c_str(), &st), 0) << program << " is not installed";
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << std::oct << st.st_mode;
  const ShellOutcome version = sh(installed.path(program) + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string(DREL_VERSION) + "\n");

  // systemd checks the unit as installed, with the program and the man
  // page of the temporary root, for an instance as users start it.
  auto units = TempDir::create("drel-units");
  ASSERT_TRUE(units.ok()) << units.error().text();
  const ShellOutcome copied =
      sh("sed 's|^ExecStart=" + program + " |ExecStart=" + installed.path(program) + " |' " +
         installed.unit() + " > " + units->file("drel-tiny@.service"));
  ASSERT_EQ(copied.status, 0) << copied.output;
  const std::string instance = units->file("drel-tiny@web.service");
  const std::vector<std::string> manpath = {"MANPATH=" + installed.path("/usr/share/man")};
  const ShellOutcome verify = sh("systemd-analyze verify " + instance, manpath);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  // So does the unit with the API key as a credential, as its comment
  // tells users to ask for it.
  const ShellOutcome credential =
      sh("sed -i 's|^#LoadCredential=drel-api-key:|LoadCredential=drel-api-key:|' " +
             units->file("drel-tiny@.service") + " && grep -c '^LoadCredential=drel-api-key:' " +
             units->file("drel-tiny@.service") + " && systemd-analyze verify " + instance,
         manpath);
  EXPECT_EQ(credential.status, 0) << credential.output;
  EXPECT_EQ(credential.output, "1\n");
  // The exposure level of `systemd-analyze security` stays at 1.2 or below
  // (the threshold counts tenths).
  const ShellOutcome security =
      sh("systemd-analyze security --offline=true --threshold=12 " + instance);
  EXPECT_EQ(security.status, 0) << security.output;
}

// The value of KEY= in [SECTION] of a unit file; empty when it is not set.
std::string unitSetting(const std::string& path, const std::string& section,
                        const std::string& key) {
  std::ifstream in(path);
  std::string current, value;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) current = line;
    if (current == "[" + section + "]" && line.starts_with(key + "=")) {
      value = line.substr(key.size() + 1);
    }
  }
  return value;
}

// A time span of systemd ("5s", "10min") in microseconds, as systemd reads it.
std::int64_t timespanUs(const std::string& span) {
  const ShellOutcome r = sh("systemd-analyze timespan '" + span + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // "      μs: 600000000", or "us:" where the locale has no micro sign.
  for (std::string line : split(r.output, '\n')) {
    line.erase(0, line.find_first_not_of(' '));
    for (const std::string prefix : {"\u03bcs: ", "us: "}) {
      if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
    }
  }
  ADD_FAILURE() << "no microseconds in: " << r.output;
  return 0;
}

// A tunnel whose every start fails (a rejected API key, exit status 1) is
// restarted; the start limit must stop that even when each attempt takes
// a minute to fail. systemd's default limit, 5 starts in 10 s, never trips
// with restarts 5 s apart.
TEST(ServiceUnit, StopsRestartingATunnelThatFailsEveryStart) {
  const std::string unit = std::string(DREL_SOURCE_DIR) + "/packaging/drel-tiny@.service.in";
  std::string interval = unitSetting(unit, "Unit", "StartLimitIntervalSec");
  if (interval.empty()) interval = "10s";
  const std::string burst = unitSetting(unit, "Unit", "StartLimitBurst");
  const std::int64_t intervalUs = timespanUs(interval);
  const std::int64_t starts = burst.empty() ? 5 : std::stoll(burst);
  const std::int64_t restartUs = timespanUs(unitSetting(unit, "Service", "RestartSec"));
  EXPECT_EQ(unitSetting(unit, "Service", "Restart"), "on-failure");
  EXPECT_LE(starts * (restartUs + 60'000'000), intervalUs)
      << starts << " starts " << restartUs / 1000 << " ms apart do not fit in the start limit's "
      << interval << " (StartLimitIntervalSec= in [Unit]); the unit restarts forever";
  EXPECT_GT(starts, 1);
}

TEST(DebianPackages, ProgramRunsTheDemoStack) {
  const InstalledProgram installed;
  ASSERT_TRUE(installed.ok());
  checkDemo(DREL_DEMO_PATH, installed.path(installed.unitProgram()));
}

}  // namespace
}  // namespace drel::test
