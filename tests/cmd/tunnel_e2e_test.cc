// Runs the built program as a user would, against a whole local stack on
// loopback: a control plane in this process, OpenSSH's sshd as the edge
// node and a small web server as the local service. A public client
// reaches the tunnel at the port sshd opens for the remote forward.
// Needs root (sshd and its test user); without it the tests fail.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "json_lines.h"
#include "tests/support/child.h"
#include "tests/support/http_get.h"
#include "tests/support/net.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tunnel_stack.h"

namespace drel::cli {
namespace {

using test::Child;
using test::ChildOutcome;
using test::runChild;

using namespace std::chrono_literals;

const std::string kKey = "e2e-Key-Zq8v3Lm1xW";
const std::string kBanner = "Welcome to the local node";
const std::string kPublicURL = "https://demo.drel.test";

std::unique_ptr<test::TunnelStack> startStack() {
  test::TunnelStackOptions opts;
  opts.apiKey = kKey;
  opts.banner = kBanner;
  opts.publicURL = kPublicURL;
  auto s = test::TunnelStack::start(opts);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

// Starts `drel-tiny http <web page>` against the stack with nothing else in
// its environment.
std::unique_ptr<Child> startRun(const test::TunnelStack& stack, bool json,
                                const std::string& key = kKey,
                                const std::vector<std::string>& moreEnv = {}) {
  std::vector<std::string> env = {
      "DREL_ADDR=" + stack.controlPlaneURL(),
      "DREL_API_KEY=" + key,
      std::string("DREL_LOG_FORMAT=") + (json ? "json" : "text"),
  };
  env.insert(env.end(), moreEnv.begin(), moreEnv.end());
  std::string failure;
  auto child =
      Child::start(DREL_TINY_PATH, {"http", std::to_string(stack.webPort())}, env, &failure);
  EXPECT_NE(child, nullptr) << failure;
  return child;
}

std::string forwardingLine(const test::TunnelStack& stack) {
  return "Forwarding " + kPublicURL + " -> 127.0.0.1:" + std::to_string(stack.webPort()) + "\n";
}

// What a run prints once its tunnel is up, in the mode's form.
std::string upOutput(const test::TunnelStack& stack, bool json) {
  if (!json) return kBanner + "\n" + forwardingLine(stack);
  return "{\"time\":\"T\",\"event\":\"banner\",\"message\":\"" + kBanner + "\"}\n" +
         "{\"time\":\"T\",\"event\":\"connected\",\"url\":\"" + kPublicURL + "\"}\n";
}

bool isUp(const Child& child, bool json) {
  const std::string& s = json ? child.out() : child.err();
  return s.find(json ? "\"event\":\"connected\"" : "Forwarding ") != std::string::npos;
}

void expectNoSecrets(const ChildOutcome& r, const test::TunnelStack& stack, const char* label) {
  for (const std::string& secret : {kKey, stack.nodePassword()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(r.out.find(secret), std::string::npos) << label;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << label;
  }
}

TEST(Tunnel, ServesThePageUntilASignal) {
  const struct {
    const char* name;
    bool json;
    int sig;
    int count;  // how many times the signal is sent
  } cases[] = {
      {"text, Ctrl-C twice", false, SIGINT, 2},
      {"JSON, SIGTERM", true, SIGTERM, 1},
      {"text, SIGTERM", false, SIGTERM, 1},
      {"JSON, SIGINT", true, SIGINT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = startStack();
    ASSERT_NE(stack, nullptr);
    auto child = startRun(*stack, c.json);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitFor([&](auto&, auto&) { return isUp(*child, c.json); }, 20s))
        << "out: " << child->out() << "\nerr: " << child->err()
        << "\nsshd: " << stack->node().log();

    const int port = stack->waitForwardPort(5s);
    ASSERT_NE(port, 0) << stack->node().log();
    // A public client's request through the tunnel.
    const std::string answer = test::httpGet("127.0.0.1:" + std::to_string(port), "demo.drel.test");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello through the tunnel\n")) << answer;
    EXPECT_EQ(stack->pageHits(), 1);

    for (int i = 0; i < c.count; ++i) child->signal(c.sig);
    const ChildOutcome r = child->finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    if (c.json) {
      EXPECT_EQ(withoutTimes(r.out), upOutput(*stack, true));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, upOutput(*stack, false));
    }
    expectNoSecrets(r, *stack, c.name);
    ASSERT_EQ(stack->connectRequests().size(), 1u);
  }
}

TEST(Tunnel, NodeTerminatesTheTunnel) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    auto stack = startStack();
    ASSERT_NE(stack, nullptr);
    auto child = startRun(*stack, json);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitFor([&](auto&, auto&) { return isUp(*child, json); }, 20s))
        << "out: " << child->out() << "\nerr: " << child->err()
        << "\nsshd: " << stack->node().log();

    ASSERT_FALSE(stack->terminate("deleted"));
    const ChildOutcome r = child->finish(15s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    if (json) {
      EXPECT_EQ(withoutTimes(r.out),
                upOutput(*stack, true) +
                    "{\"time\":\"T\",\"event\":\"terminated\",\"message\":\"tunnel was deleted\","
                    "\"reason\":\"deleted\"}\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, upOutput(*stack, false) + "tunnel was deleted\n");
    }
    expectNoSecrets(r, *stack, "terminated");
  }
}

TEST(Tunnel, RefusedKeyEndsWithOneErrorEvent) {
  const std::string wrongKey = "wrong-Key-Pp41xD";
  const std::string message = "drel: invalid API key (request id req-local-1)";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    auto stack = startStack();
    ASSERT_NE(stack, nullptr);
    auto child = startRun(*stack, json, wrongKey);
    ASSERT_NE(child, nullptr);
    const ChildOutcome r = child->finish(15s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    if (json) {
      EXPECT_EQ(withoutTimes(r.out),
                "{\"time\":\"T\",\"event\":\"error\",\"error\":\"" + message + "\"}\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + message + "\n");
    }
    expectNoSecrets(r, *stack, "refused");
    for (const auto& out : {r.out, r.err}) EXPECT_EQ(out.find(wrongKey), std::string::npos);
    EXPECT_EQ(stack->connectRequests().size(), 1u);
  }
}

// `drel-tiny ... | head -n 1`: the reader of the event lines goes away
// while the tunnel runs. The events that follow (reconnecting after a lost
// node, reconnected) go nowhere, the tunnel comes back and serves, and a
// signal still ends it with status 0.
TEST(Tunnel, OutlivesTheReaderOfItsEvents) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON on standard output" : "text on standard error");
    auto stack = startStack();
    ASSERT_NE(stack, nullptr);
    auto child = startRun(*stack, json);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitFor([&](auto&, auto&) { return isUp(*child, json); }, 20s))
        << "out: " << child->out() << "\nerr: " << child->err();
    ASSERT_NE(stack->waitForwardPort(5s), 0) << stack->node().log();

    child->closeReader(json ? 1 : 2);
    // The node loses the connection: the tunnel reports "reconnecting",
    // waits its back-off (1 to 2 s) and connects again.
    ASSERT_FALSE(stack->node().signalSessions(SIGKILL));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (stack->connectRequests().size() < 2 && std::chrono::steady_clock::now() < end) {
      if (child->exited()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(stack->connectRequests().size(), 2u)
        << "no second connect call; the program ended with status " << child->finish(1s).status;

    const int port = stack->waitForwardPort(10s);
    ASSERT_NE(port, 0) << stack->node().log();
    const std::string answer = test::httpGet("127.0.0.1:" + std::to_string(port), "demo.drel.test");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello through the tunnel\n")) << answer;

    child->signal(SIGINT);
    const ChildOutcome r = child->finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_EQ(json ? r.err : r.out, "");
  }
}

// The reader of the event lines stalls (a paused terminal, a pipe into a
// logger that hangs): the first event, a long banner, fills the pipe, and
// no line after it can be written. The tunnel comes up and serves all the
// same, and SIGTERM ends the program within a second with status 0: the
// writes that cannot complete are given up.
TEST(Tunnel, ServesWhileItsOutputIsStalledAndEndsAtOnceOnSIGTERM) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON on standard output" : "text on standard error");
    test::TunnelStackOptions opts;
    opts.apiKey = kKey;
    opts.banner = std::string(256 * 1024, 'b');  // more than a pipe holds
    opts.publicURL = kPublicURL;
    auto stack = test::TunnelStack::start(opts);
    ASSERT_TRUE(stack.ok()) << stack.error().text();
    auto child = startRun(**stack, json);
    ASSERT_NE(child, nullptr);
    child->stallReader(json ? 1 : 2);

    const int port = (*stack)->waitForwardPort(20s);
    ASSERT_NE(port, 0) << "the tunnel did not come up; sshd: " << (*stack)->node().log();
    const std::string answer = test::httpGet("127.0.0.1:" + std::to_string(port), "demo.drel.test");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello through the tunnel\n")) << answer;

    const auto signalled = std::chrono::steady_clock::now();
    child->signal(SIGTERM);
    const ChildOutcome r = child->finish(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_FALSE(r.timedOut) << "the program did not end after SIGTERM";
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms from SIGTERM to the end";
  }
}

// Under a service manager: READY=1 once the public address works, with the
// forwarding line as the status, and STOPPING=1 after SIGTERM. What the
// program prints stays the same.
TEST(Tunnel, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  auto manager = test::NotifySocket::open(test::NotifySocket::Kind::abstract);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  auto stack = startStack();
  ASSERT_NE(stack, nullptr);
  std::string failure;
  auto child = Child::start(DREL_TINY_PATH, {"http", std::to_string(stack->webPort())},
                            {"DREL_ADDR=" + stack->controlPlaneURL(), "DREL_API_KEY=" + kKey,
                             "NOTIFY_SOCKET=" + (*manager)->address()},
                            &failure);
  ASSERT_NE(child, nullptr) << failure;

  std::string status = forwardingLine(*stack);
  status.pop_back();
  const std::string ready = (*manager)->receive(20s);
  ASSERT_EQ(ready, "READY=1\nSTATUS=" + status) << child->err();
  const int port = stack->waitForwardPort(1s);
  ASSERT_NE(port, 0) << stack->node().log();
  const std::string answer = test::httpGet("127.0.0.1:" + std::to_string(port), "demo.drel.test");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;

  child->signal(SIGTERM);
  const ChildOutcome r = child->finish(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ((*manager)->pending(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, upOutput(*stack, false));
}

// Opens `n` public connections to the forwarded port, each with 20 s to
// do its work.
void openConnections(int port, int n, std::vector<test::ConnPtr>& conns) {
  for (int i = 0; i < n; ++i) {
    auto c = test::dialTcp("127.0.0.1:" + std::to_string(port), 5s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    (*c)->setDeadline(Clock::now() + 20s);
    conns.push_back(*c);
  }
}

// Sends the page request on every connection, then reads the answers and
// closes them: how many got the page. A connection the program dropped
// gets none.
int pagesServed(std::vector<test::ConnPtr>& conns) {
  for (auto& c : conns) (void)test::sendGet(*c, "demo.drel.test");
  int served = 0;
  for (auto& c : conns) {
    if (test::readAnswer(*c, 100).starts_with("HTTP/1.1 200 ")) ++served;
    c->close();
  }
  conns.clear();
  return served;
}

// The "Max open files" line of /proc/PID/limits: soft and hard limit.
std::string openFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Starts `drel-tiny http <web page>` against the stack with its open-file
// limit set by `ulimit <limit>` ("-Sn 64": the soft one).
std::unique_ptr<Child> startLimited(const test::TunnelStack& stack, const std::string& limit,
                                    bool json) {
  std::string failure;
  auto child = Child::start("/bin/sh",
                            {"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"", DREL_TINY_PATH,
                             "http", std::to_string(stack.webPort())},
                            {"DREL_ADDR=" + stack.controlPlaneURL(), "DREL_API_KEY=" + kKey,
                             std::string("DREL_LOG_FORMAT=") + (json ? "json" : "text")},
                            &failure);
  EXPECT_NE(child, nullptr) << failure;
  if (child && !child->waitFor([&](auto&, auto&) { return isUp(*child, json); }, 20s)) {
    ADD_FAILURE() << "not up; out: " << child->out() << "\nerr: " << child->err();
    return nullptr;
  }
  return child;
}

// Started with a soft limit of 64 open files, the program raises it to the
// hard limit and serves more connections at once than 64 descriptors hold.
TEST(Tunnel, RaisesItsOpenFileLimit) {
  constexpr int kSoft = 64;
  constexpr int kConnections = 100;
  auto stack = startStack();
  ASSERT_NE(stack, nullptr);
  auto child = startLimited(*stack, "-Sn " + std::to_string(kSoft), false);
  ASSERT_NE(child, nullptr);

  const std::string limits = openFileLimits(child->pid());
  const std::string hard = limits.substr(limits.find(' ') + 1);
  ASSERT_FALSE(hard.empty()) << limits;
  ASSERT_NE(hard, std::to_string(kSoft)) << "the test needs a hard limit above " << kSoft;
  EXPECT_EQ(limits, hard + " " + hard);

  // All connections are open before the first request leaves, so the
  // program holds a local connection for each at once.
  const int port = stack->waitForwardPort(5s);
  ASSERT_NE(port, 0);
  std::vector<test::ConnPtr> conns;
  ASSERT_NO_FATAL_FAILURE(openConnections(port, kConnections, conns));
  EXPECT_EQ(pagesServed(conns), kConnections) << child->err();

  child->signal(SIGINT);
  const ChildOutcome r = child->finish(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Local service unavailable"), std::string::npos) << r.err;
}

// The number of descriptors the process has open below `limit` (a
// descriptor it inherited may stand above).
int openDescriptors(pid_t pid, int limit) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n += std::stoi(it->path().filename().string()) < limit;
  }
  return n;
}

// Waits until `done` holds, reading the child's output meanwhile; false
// when `limit` passed first. (Child::waitFor looks again only when output
// comes.)
bool pollUntil(Child& child, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    child.waitFor([](auto&, auto&) { return false; }, 20ms);
  }
  return true;
}

// How often `text` occurs in `s`.
int occurrences(const std::string& s, const std::string& text) {
  int n = 0;
  for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// With a hard limit on open files, public connections beyond what the
// descriptors hold fail one by one: each gets one "local_error" and is
// dropped, while the tunnel stays up without reconnecting and serves the
// others; once those close, it serves as many again. (How many descriptors
// the idle program holds varies by one or two, so the test counts.)
TEST(Tunnel, RunningOutOfDescriptorsFailsOnlyTheConnectionsBeyond) {
  constexpr int kLimit = 40;
  constexpr int kBeyond = 3;
  auto stack = startStack();
  ASSERT_NE(stack, nullptr);
  auto child = startLimited(*stack, "-n " + std::to_string(kLimit), true);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(openFileLimits(child->pid()), std::to_string(kLimit) + " " + std::to_string(kLimit));
  const int port = stack->waitForwardPort(5s);
  ASSERT_NE(port, 0);

  // Every connection waits for its page until all are open, so each holds
  // its local connection meanwhile.
  const int idle = openDescriptors(child->pid(), kLimit);
  const int total = kLimit - idle + kBeyond;
  ASSERT_GT(total, 10 + kBeyond) << "descriptors the idle program holds: " << idle;
  const int hitsBefore = stack->pageHits();
  const auto opened = [&] { return stack->pageHits() - hitsBefore; };
  const auto localErrors = [&] { return occurrences(child->out(), "\"event\":\"local_error\""); };
  std::vector<test::ConnPtr> conns;
  ASSERT_NO_FATAL_FAILURE(openConnections(port, total, conns));
  EXPECT_TRUE(pollUntil(
      *child, [&] { return opened() + localErrors() >= total; }, 10s))
      << "local errors: " << localErrors() << ", pages opened: " << opened() << " of " << total
      << "\nout: " << child->out();
  EXPECT_EQ(openDescriptors(child->pid(), kLimit), kLimit) << "not every descriptor in use";
  EXPECT_GE(localErrors(), 1);
  EXPECT_EQ(opened() + localErrors(), total) << child->out();
  const int served = opened();
  EXPECT_EQ(pagesServed(conns), served);

  // The descriptors come back; the tunnel serves as many again.
  EXPECT_TRUE(pollUntil(
      *child, [&] { return openDescriptors(child->pid(), kLimit) <= idle; }, 10s))
      << openDescriptors(child->pid(), kLimit) << " descriptors open, " << idle << " when idle";
  const int errorsBefore = localErrors();
  ASSERT_NO_FATAL_FAILURE(openConnections(port, served, conns));
  EXPECT_EQ(pagesServed(conns), served);

  child->signal(SIGINT);
  const ChildOutcome r = child->finish(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(occurrences(r.out, "\"event\":\"local_error\""), errorsBefore) << r.out;
  EXPECT_EQ(occurrences(r.out, "\"event\":\"reconnecting\""), 0) << r.out;
  EXPECT_EQ(stack->connectRequests().size(), 1u) << "the tunnel never reconnected";
}

// The threads a running tunnel may have: the event loop and the event
// thread. (The program's names are all numbers, so no resolver runs.)
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kMostThreads = 2 + 1;  // and ThreadSanitizer's own
#else
constexpr std::size_t kMostThreads = 2;
#endif

// The thread count of the process once it has stayed the same for a
// while, within `limit`; the last count seen otherwise.
std::size_t settledThreads(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::size_t last = test::threadsOf(pid).size();
  int same = 0;
  while (same < 10 && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = test::threadsOf(pid).size();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The tunnel runs on one event loop: a few threads when idle, and no more
// with many forwarded connections open at once.
TEST(Tunnel, ThreadsStayFewWithManyOpenConnections) {
  constexpr int kConnections = 50;
  auto stack = startStack();
  ASSERT_NE(stack, nullptr);
  auto child = startRun(*stack, false);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->waitFor([&](auto&, auto&) { return isUp(*child, false); }, 20s))
      << "out: " << child->out() << "\nerr: " << child->err();
  const std::size_t idle = settledThreads(child->pid(), 3s);
  EXPECT_LE(idle, kMostThreads) << "threads of an idle tunnel";

  // Every public connection is open through to the local page before any
  // request is sent.
  const int port = stack->waitForwardPort(5s);
  ASSERT_NE(port, 0);
  const int hitsBefore = stack->pageHits();
  std::vector<test::ConnPtr> conns;
  ASSERT_NO_FATAL_FAILURE(openConnections(port, kConnections, conns));
  for (int i = 0; i < 1000 && stack->pageHits() < hitsBefore + kConnections; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stack->pageHits(), hitsBefore + kConnections) << "connections open to the page";
  const std::size_t busy = test::threadsOf(child->pid()).size();
  EXPECT_LE(busy, idle) << "threads with " << kConnections << " open connections";

  // They all still work.
  EXPECT_EQ(pagesServed(conns), kConnections) << child->err();

  child->signal(SIGINT);
  const ChildOutcome r = child->finish(10s);
  EXPECT_EQ(r.status, 0);
}

// After Ctrl-C the program leaves main as programs do, with exit's clean-up
// (the libraries' destructors, flushed streams), rather than cutting it
// short. A library preloaded into it notes in a file that its destructor
// ran; the events on standard output are all there.
TEST(Tunnel, SignalLeavesMainNormally) {
  auto dir = test::TempDir::create("drel-exit-");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const std::string marker = dir->file("exit");
  auto stack = startStack();
  ASSERT_NE(stack, nullptr);
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + DREL_EXIT_MARKER_PATH,
                                  "DREL_TEST_EXIT_MARKER=" + marker};
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded library comes before the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) +
                "verify_asan_link_order=0");
#endif
  auto child = startRun(*stack, true, kKey, env);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->waitFor([&](auto&, auto&) { return isUp(*child, true); }, 20s))
      << "out: " << child->out() << "\nerr: " << child->err();
  EXPECT_EQ(test::readFile(marker), "") << "the marker was written before the end";
  child->signal(SIGINT);
  const ChildOutcome r = child->finish(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::readFile(marker), "left main\n") << "the process ended without exit's clean-up";
  EXPECT_EQ(withoutTimes(r.out), upOutput(*stack, true));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace drel::cli
