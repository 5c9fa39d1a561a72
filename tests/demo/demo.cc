// The local demo: a whole tunnel on this machine. It starts a control
// plane, an OpenSSH edge node and a small web page on loopback, runs
// drel-tiny against them, and shows where the page is reachable through
// the tunnel. Ctrl-C ends drel-tiny and tears everything down.
//
//   drel_demo /path/to/drel-tiny
//
// Needs root: the edge node is sshd, which logs in the local user "drel".

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tests/support/relay.h"
#include "tests/support/tunnel_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPage =
    "<!doctype html>\n"
    "<title>drel-tiny demo</title>\n"
    "<h1>Hello through the tunnel!</h1>\n"
    "<p>This page is served on 127.0.0.1 and reached through drel-tiny.</p>\n";

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// A key for this run only; the demo control plane accepts nothing else.
std::string demoKey() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "demo-%08x%08x", rd(), rd());
  return buf;
}

// Starts drel-tiny in a process group of its own, so that Ctrl-C reaches
// it once, through this program, and with the terminal's standard output
// and error. It dies with this program if this program is killed.
pid_t startDrelTiny(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cArgv, cEnv;
  for (auto& a : argv) cArgv.push_back(a.data());
  cArgv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) cEnv.push_back(e.data());
  cEnv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(cArgv[0], cArgv.data(), cEnv.data());
    std::perror("exec drel-tiny");
    _exit(127);
  }
  return pid;
}

// Waits for the child to end; the first SIGINT or SIGTERM asks it to stop.
// The signals are blocked in this process and taken here.
int superviseChild(pid_t pid) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  bool stopping = false;
  auto stopBy = std::chrono::steady_clock::time_point::max();
  for (;;) {
    int status = 0;
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (std::chrono::steady_clock::now() >= stopBy) {
      say("drel-tiny did not stop within 15 s; killing it\n");
      kill(pid, SIGKILL);
      stopBy = std::chrono::steady_clock::time_point::max();
    }
    const timespec tick{0, 100'000'000};
    const int sig = sigtimedwait(&wanted, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      // Only the first is passed on: drel-tiny closes the tunnel on it, and
      // one that came after it has finished would kill it instead.
      if (!stopping) {
        say("\nStopping: drel-tiny closes the tunnel, then the local stack goes down.\n");
        stopping = true;
        stopBy = std::chrono::steady_clock::now() + 15s;
        kill(pid, SIGINT);
      }
    }
  }
}

int demo(const std::string& drelTiny) {
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "The demo needs root: its edge node is OpenSSH's sshd, which logs in a local\n"
                 "user \"drel\" that the demo creates. Run it as root, e.g. sudo scripts/demo\n");
    return 1;
  }
  if (access(drelTiny.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "drel-tiny not found at %s\n", drelTiny.c_str());
    return 1;
  }
  // Every thread the stack starts inherits this mask, so the signals come
  // only to superviseChild.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  say("Starting the local stack (control plane, edge node, web page) on 127.0.0.1 ...\n");
  // The public side of the tunnel: a port fixed now, relayed to the port
  // that sshd opens for the tunnel once drel-tiny has connected.
  std::atomic<drel::test::TunnelStack*> stackRef{nullptr};
  auto relay = drel::test::Relay::start([&stackRef] {
    const drel::test::TunnelStack* s = stackRef.load();
    const int port = s != nullptr ? s->forwardPort() : 0;
    return port != 0 ? "127.0.0.1:" + std::to_string(port) : std::string();
  });
  if (!relay.ok()) {
    std::fprintf(stderr, "relay: %s\n", relay.error().text().c_str());
    return 1;
  }
  const std::string publicURL = "http://127.0.0.1:" + std::to_string((*relay)->port());
  drel::test::TunnelStackOptions opts;
  opts.apiKey = demoKey();
  opts.publicURL = publicURL;
  opts.banner = "drel-tiny demo node: this tunnel runs entirely on your machine.";
  opts.page = kPage;
  opts.pageType = "text/html; charset=utf-8";
  auto stack = drel::test::TunnelStack::start(opts);
  if (!stack.ok()) {
    std::fprintf(stderr, "local stack: %s\n", stack.error().text().c_str());
    return 1;
  }
  stackRef = stack->get();

  const std::string web = std::to_string((*stack)->webPort());
  say("  control plane  " + (*stack)->controlPlaneURL() + "  (answers POST /v1/connect)\n" +
      "  edge node      OpenSSH sshd on " + (*stack)->node().address() + "\n" +
      "  local service  http://127.0.0.1:" + web + "/  (a small web page)\n" + "\n" +
      "Running: drel-tiny http " + web + "\n" +
      "Once the \"Forwarding\" line shows, the page is reachable through the tunnel:\n" +
      "  curl " + publicURL + "/\n" + "Press Ctrl-C to stop.\n\n");

  std::vector<std::string> env = {"DREL_ADDR=" + (*stack)->controlPlaneURL(),
                                  "DREL_API_KEY=" + opts.apiKey};
  if (const char* f = std::getenv("DREL_LOG_FORMAT"))
    env.push_back(std::string("DREL_LOG_FORMAT=") + f);
  const pid_t pid = startDrelTiny(drelTiny, {"http", web}, env);
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  const int status = superviseChild(pid);
  say("drel-tiny ended with status " + std::to_string(status) +
      "; tearing down the local stack.\n");
  // The relay asks the stack for the node's port; it goes first.
  (*relay)->stop();
  stackRef = nullptr;
  stack->reset();
  say("Done: nothing of the demo is left running.\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s /path/to/drel-tiny\n", argc > 0 ? argv[0] : "drel_demo");
    return 2;
  }
  return demo(argv[1]);
}
