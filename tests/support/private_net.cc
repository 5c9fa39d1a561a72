/*
 * Runs a single test again inside new network and mount namespaces and reports the outcome in the
 * first process. An environment variable tells the two sides apart. Where it is absent, the code
 * writes the resolver text to a file, starts the same binary with only the current test selected
 * and checks its output. Where it is set, the code checks and prepares the namespaces, then lets
 * the test body go on.
 */
#include "tests/support/private_net.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

namespace {

// Names the replacement of /etc/resolv.conf in the copy's environment.
constexpr const char* kVariable = "DREL_TEST_PRIVATE_NET";

// The copy cannot go on in the machine's own network: it stops here.
[[noreturn]] void giveUp(const std::string& what) {
  std::fprintf(stderr, "private network: %s\n", what.c_str());
  // The status and the text on stderr both reach the first process, which puts them in its test
  // failure.
  std::_Exit(3);
}

std::string sysText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void setUp(const char* resolvConf) {
  // Nothing but loopback, or this is not a network of our own.
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) giveUp(sysText("if_nameindex"));
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::strcmp(n->if_name, "lo") != 0) {
      giveUp(std::string("interface ") + n->if_name + " is there: not a network of our own");
    }
  }
  ::if_freenameindex(names);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) giveUp(sysText("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) giveUp(sysText("SIOCGIFFLAGS lo"));
  // The current flags were read first so that only IFF_UP is added and the others stay as they
  // were.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) giveUp(sysText("SIOCSIFFLAGS lo"));
  ::close(fd);
  if (::mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    giveUp(sysText("bind-mount /etc/resolv.conf"));
  }
}

}  // namespace

bool rerunInPrivateNetwork(const std::string& resolvConf) {
  if (const char* path = std::getenv(kVariable)) {
    setUp(path);
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  auto dir = TempDir::create("drel-private-net-");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().text();
    return true;
  }
  const std::string file = dir->file("resolv.conf");
  if (Error e = writeFile(file, resolvConf, 0644)) {
    ADD_FAILURE() << e.text();
    return true;
  }
  char exe[PATH_MAX] = {};
  // readlink writes no terminator; the zeroed array and the size less one keep a NUL after the
  // path.
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe: " << std::strerror(errno);
    return true;
  }
  auto r = run(
      {"/usr/bin/unshare", "--net", "--mount", exe, "--gtest_filter=" + name, "--gtest_color=no"},
      "", std::chrono::seconds(120), {std::string(kVariable) + "=" + file});
  // Exit status 0 is not enough: a filter that matches nothing also ends with 0, so the summary
  // must report one passed test as well.
  if (!r.ok()) {
    ADD_FAILURE() << "running " << name << " in a private network: " << r.error().text();
  } else if (r->exitStatus != 0 || r->output.find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << name << " in a private network ended with status " << r->exitStatus << ":\n"
                  << r->output;
  }
  return true;
}

}  // namespace drel::test
