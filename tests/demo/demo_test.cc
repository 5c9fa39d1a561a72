// Runs the demo as scripts/demo does and checks what the README promises:
// the page is reachable through the printed URL, and Ctrl-C leaves nothing
// running and no directory behind. Needs root, as the demo does.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "sdk/base/socket.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

using namespace std::chrono_literals;

// pid -> (parent, state), from /proc.
std::map<pid_t, std::pair<pid_t, char>> processTable() {
  std::map<pid_t, std::pair<pid_t, char>> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid) out[pid] = {static_cast<pid_t>(ppid), state};
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> treeBelow(pid_t root) {
  const auto table = processTable();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size() && i < 4096; ++i) {
    for (const auto& [pid, info] : table) {
      if (info.first == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

bool running(pid_t pid) {
  const auto table = processTable();
  const auto it = table.find(pid);
  return it != table.end() && it->second.second != 'Z';
}

std::string cmdline(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::string fetch(const std::string& hostport) {
  auto c = dialTcp(hostport, 5s);
  if (!c.ok()) return "dial: " + c.error().text();
  ConnPtr conn = *c;
  conn->setDeadline(Clock::now() + 10s);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
  if (Error e = conn->write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) {
    return "write: " + e.text();
  }
  std::string answer;
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto n = conn->read(buf);
    if (!n.ok()) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  conn->close();
  return answer;
}

TEST(Demo, ServesThePageAndCleansUpOnCtrlC) {
  std::string failure;
  auto demo =
      Child::start(DREL_DEMO_PATH, {DREL_TINY_PATH},
                   {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, &failure);
  ASSERT_NE(demo, nullptr) << failure;
  const std::string marker = "Forwarding http://";
  ASSERT_TRUE(demo->waitFor(
      [&](const std::string&, const std::string& err) {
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
  const std::string page = fetch(hostport);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Hello through the tunnel!</h1>"), std::string::npos) << page;

  // Everything the demo started, and the node's directory.
  const std::vector<pid_t> tree = treeBelow(demo->pid());
  std::string nodeDir;
  for (const pid_t pid : tree) {
    const std::string cmd = cmdline(pid);
    const auto at = cmd.find("/sshd_config");
    const auto dirAt = cmd.find("/tmp/drel-sshd-");
    if (at != std::string::npos && dirAt != std::string::npos)
      nodeDir = cmd.substr(dirAt, at - dirAt);
  }
  EXPECT_GE(tree.size(), 3u);  // drel-tiny, sshd and its connection's processes
  ASSERT_NE(nodeDir, "");
  // The stack's own directory is named in the node's event script.
  const std::string text = readFile(nodeDir + "/events");
  const auto stackAt = text.find("/tmp/drel-local-stack-");
  ASSERT_NE(stackAt, std::string::npos) << text;
  const std::string stackDir = text.substr(stackAt, text.find('/', stackAt + 5) - stackAt);

  demo->signal(SIGINT);
  const ChildOutcome r = demo->finish(30s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("drel-tiny ended with status 0; tearing down the local stack.\n"
                      "Done: nothing of the demo is left running.\n"))
      << r.out;
  // Processes that lost their parent go to init; give them a moment to end.
  for (const pid_t pid : tree) {
    for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(pid)) << pid << ": " << cmdline(pid);
  }
  for (const auto& dir : {nodeDir, stackDir}) {
    struct stat st {};
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir << " is still there";
  }
}

}  // namespace
}  // namespace drel::test
