// The library as `cmake --install` puts it in place for other builds: its
// public headers stand on their own, and an outside project finds it with
// find_package(drel) or pkg-config, builds the example program against it
// and runs it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "tests/pack/pack_support.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

// The library's install component in a fresh prefix.
class InstalledLibrary : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("drel-prefix");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    prefix_ = std::move(*dir);
    const ShellOutcome r = sh(std::string("cmake --install ") + DREL_BUILD_DIR + " --prefix " +
                              prefix_.path() + " --component dev");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string prefix(const std::string& inside) const { return prefix_.path() + "/" + inside; }

  TempDir prefix_;
};

// The file named by a line `#include "file"` or `#include <drel/file>`
// (spaces allowed around the '#'), relative to the include directory;
// empty for any other line.
std::string ownInclude(std::string_view line) {
  auto skipSpace = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipSpace();
  if (!line.starts_with('#')) return "";
  line.remove_prefix(1);
  skipSpace();
  if (!line.starts_with("include")) return "";
  line.remove_prefix(7);
  skipSpace();
  const char close = line.starts_with('"') ? '"' : '>';
  if (close == '>' && !line.starts_with("<drel/")) return "";
  line.remove_prefix(1);
  const auto end = line.find(close);
  return end == std::string_view::npos ? "" : std::string(line.substr(0, end));
}

TEST_F(InstalledLibrary, PublicHeadersIncludeOnlyInstalledHeaders) {
  const std::string includeDir = prefix("include/");
  for (const std::string& header : publicHeaders()) {
    std::ifstream in(includeDir + header);
    ASSERT_TRUE(in.good()) << header << " is not installed";
    for (std::string line; std::getline(in, line);) {
      std::string included = ownInclude(line);
      if (included.empty()) continue;
      // A quoted name is looked for beside the header first.
      if (line.find('"') != std::string::npos) {
        included = header.substr(0, header.rfind('/') + 1) + included;
      }
      EXPECT_EQ(::access((includeDir + included).c_str(), R_OK), 0)
          << header << " includes " << included << ", which is not installed";
    }
  }
}

// A TCP port on 127.0.0.1 that refuses connections while this lives: bound,
// never listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if (fd_ >= 0 && ::bind(fd_, sa, len) == 0 && ::getsockname(fd_, sa, &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(InstalledLibrary, OutsideProjectBuildsAndRunsTheExample) {
  auto dir = TempDir::create("drel-outside");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const std::string project = dir->file("project");
  const ShellOutcome copied =
      sh("mkdir " + project + " && cp " + DREL_SOURCE_DIR + "/examples/CMakeLists.txt " +
         DREL_SOURCE_DIR + "/examples/forward.cc " + project);
  ASSERT_EQ(copied.status, 0) << copied.output;
  const std::string libdir = prefix(DREL_LIBDIR);
  const std::string soname = std::string("libdrel.so.") + DREL_SOVERSION;

  // A sanitizer build's objects need the sanitizer's runtime in the program.
  const std::string flags = DREL_SANITIZE_FLAGS;
  const std::string configure =
      "cmake -S " + project + " -B out -G Ninja -DCMAKE_PREFIX_PATH=" + prefix_.path() +
      " '-DCMAKE_CXX_FLAGS=" + flags + "' '-DCMAKE_EXE_LINKER_FLAGS=" + flags + "'";
  const struct {
    const char* name;
    std::string build;  // leaves the program in out/forward
    bool shared;
  } cases[] = {
      {"CMake, shared", configure + " && cmake --build out", true},
      {"CMake, static", configure + " -DDREL_EXAMPLE_STATIC=ON && cmake --build out", false},
      {"pkg-config",
       "mkdir out && PKG_CONFIG_PATH=" + libdir + "/pkgconfig && export PKG_CONFIG_PATH && g++ " +
           "-std=c++20 " + flags + " -o out/forward " + project +
           "/forward.cc $(pkg-config --cflags --libs drel) -Wl,-rpath," + libdir,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = TempDir::create("drel-outside-build");
    ASSERT_TRUE(work.ok()) << work.error().text();
    const ShellOutcome built = sh("cd " + work->path() + " && " + c.build);
    ASSERT_EQ(built.status, 0) << built.output;
    const std::string program = work->file("out/forward");

    const ShellOutcome dynamic = sh("readelf -d " + program);
    EXPECT_EQ(dynamic.output.find("[" + soname + "]") != std::string::npos, c.shared)
        << dynamic.output;

    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
    const ShellOutcome r = sh(program + " " + url + " 2>/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.output.starts_with(
        "drel: tunnel did not come up within 1s: context deadline exceeded (last attempt: "))
        << r.output;
    EXPECT_NE(r.output.find("127.0.0.1 port " + std::to_string(closed.port())), std::string::npos)
        << r.output;
  }
}

}  // namespace
}  // namespace drel::test
