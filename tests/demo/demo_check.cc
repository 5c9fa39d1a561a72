/*
 * Starts the demo program as a child and follows it through one full run, from the forwarding line
 * to its exit after SIGINT. The address printed on stderr is what the page is fetched from.
 * Process ids and temporary directories are collected while the demo still runs, because parent
 * links and command lines vanish with the processes. After the exit, that record is what the
 * cleanup checks go through.
 */
#include "tests/demo/demo_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "tests/support/child.h"
#include "tests/support/http_get.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

using namespace std::chrono_literals;

namespace {

// The kernel separates the arguments with NUL bytes; as blanks they read as one line in failure
// messages.
std::string cmdline(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

}  // namespace

void checkDemo(const std::string& demoPath, const std::string& drelTiny) {
  std::string failure;
  auto demo =
      Child::start(demoPath, {drelTiny},
                   {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, &failure);
  ASSERT_NE(demo, nullptr) << failure;
  const std::string marker = "Forwarding http://";
  ASSERT_TRUE(demo->waitFor(
      [&](const std::string&, const std::string& err) {
        // Output can arrive in pieces, so the newline must be there too, or the port could be cut
        // short.
        const auto at = err.find(marker);
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
      },
      30s))
      << "out: " << demo->out() << "\nerr: " << demo->err();

  // "Forwarding http://127.0.0.1:PORT -> 127.0.0.1:PORT"
  const std::string& err = demo->err();
  const std::size_t from = err.find(marker) + marker.size();
  const std::string hostport = err.substr(from, err.find(' ', from) - from);
  EXPECT_NE(demo->out().find("curl http://" + hostport + "/\n"), std::string::npos) << demo->out();
  const std::string page = httpGet(hostport, hostport);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Hello through the tunnel!</h1>"), std::string::npos) << page;

  // Everything the demo started, and the node's directory.
  const std::vector<pid_t> tree = descendantsOf(demo->pid());
  std::string nodeDir;
  for (const pid_t pid : tree) {
    const std::string cmd = cmdline(pid);
    const auto at = cmd.find("/sshd_config");
    const auto dirAt = cmd.find("/tmp/drel-sshd-");
    if (at != std::string::npos && dirAt != std::string::npos)
      nodeDir = cmd.substr(dirAt, at - dirAt);
  }
  EXPECT_GE(tree.size(), 3u);  // drel-tiny, sshd and its connection's processes
  // Fatal, since an empty directory would make the read below go to "/events".
  ASSERT_NE(nodeDir, "");
  // The stack's own directory is named in the node's event script.
  const std::string text = readFile(nodeDir + "/events");
  const auto stackAt = text.find("/tmp/drel-local-stack-");
  ASSERT_NE(stackAt, std::string::npos) << text;
  // The 5 skips "/tmp/", so the slash found is the one that ends the directory's own name.
  const std::string stackDir = text.substr(stackAt, text.find('/', stackAt + 5) - stackAt);

  demo->signal(SIGINT);
  // Longer than the 15 s the demo gives drel-tiny before killing it.
  const ChildOutcome r = demo->finish(30s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("drel-tiny ended with status 0; tearing down the local stack.\n"
                      "Done: nothing of the demo is left running.\n"))
      << r.out;
  // Processes that lost their parent go to init; give them a moment to end.
  for (const pid_t pid : tree) {
    // At most 100 waits of 20 ms, about 2 s for each process.
    for (int i = 0; i < 100 && isRunning(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(isRunning(pid)) << pid << ": " << cmdline(pid);
  }
  for (const auto& dir : {nodeDir, stackDir}) {
    struct stat st {};
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir << " is still there";
  }
}

}  // namespace drel::test
