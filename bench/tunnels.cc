#include "bench/tunnels.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "bench/load.h"
#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/splice.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::bench {

namespace {

using namespace std::chrono_literals;

// A quiet node: the stream stays open and costs one fork a second. The
// first write after the connection is gone ends it.
constexpr const char* kQuietEvents =
    "#!/bin/sh\n"
    "i=0\n"
    "while [ \"$i\" -lt 3600 ]; do\n"
    "  printf '\\n' || exit 0\n"
    "  sleep 1\n"
    "  i=$((i + 1))\n"
    "done\n";

int portOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Waits until the node has no forward open any more, so that the next
// tunnel's port is not mistaken for this one's.
std::string waitPortClosed(const test::TunnelStack& stack) {
  for (int i = 0; i < 250; ++i) {
    if (stack.forwardPort() == 0) return {};
    std::this_thread::sleep_for(20ms);
  }
  return "the node still holds the forward 5 s after the client stopped";
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// How a child process's tunnel is started and stopped.
struct ProcessStart {
  Clock::time_point t0;  // just before the spawn
  int stopSignal = SIGTERM;
  // Sent again every second until the process ends. ssh notes the signal
  // in a flag that it checks before it waits for its sockets; when the
  // signal lands between the check and the wait, an idle ssh -N waits for
  // ever (it has no traffic and no time-out): another signal wakes it.
  bool repeatStopSignal = false;
  bool mustExitZero = false;
  bool timeStart = false;
  bool hasConnectedEvent = false;  // drel-tiny's JSON event lines
  int heldFd = -1;                 // kept open while the process runs
};

// A tunnel carried by a child process, stopped by a signal.
class ProcessTunnel final : public Tunnel {
 public:
  ProcessTunnel(test::TunnelStack& stack, test::TempDir dir, std::unique_ptr<test::Process> proc,
                const ProcessStart& how)
      : stack_(stack), dir_(std::move(dir)), proc_(std::move(proc)), how_(how) {
    waitUp();
  }
  ~ProcessTunnel() override {
    proc_->kill();
    if (how_.heldFd >= 0) ::close(how_.heldFd);
  }

  double readySeconds() const override { return ready_; }
  double connectedSeconds() const override { return connected_; }
  int publicPort() const override { return port_; }
  pid_t pid() const override { return proc_->pid(); }
  std::string output() const override { return log(); }
  bool running() override { return !proc_->exited(); }

  std::string stop() override {
    proc_->signal(how_.stopSignal);
    for (int i = 1; i <= 1000 && !proc_->exited(); ++i) {
      std::this_thread::sleep_for(10ms);
      if (how_.repeatStopSignal && i % 100 == 0) proc_->signal(how_.stopSignal);
    }
    if (!proc_->exited()) {
      proc_->kill();
      return "did not stop within 10 s of the signal; its output:\n" + log();
    }
    if (how_.mustExitZero && proc_->exitStatus() != 0) {
      return "exit status " + std::to_string(proc_->exitStatus()) + "; its output:\n" + log();
    }
    return waitPortClosed(stack_);
  }

 private:
  std::string log() const { return test::readFile(dir_.file("log")); }

  // Polls every 2 ms for up to 10 s: the forward on the node, then (when
  // timed) a connection accepted on it and drel-tiny's event.
  void waitUp() {
    const auto end = how_.t0 + 10s;
    const bool wantEvent = how_.timeStart && how_.hasConnectedEvent;
    while (Clock::now() < end) {
      if (wantEvent && connected_ < 0 &&
          log().find(R"("event":"connected")") != std::string::npos) {
        connected_ = since(how_.t0);
      }
      if (port_ == 0) port_ = stack_.forwardPort();
      if (port_ != 0 && ready_ < 0) {
        if (!how_.timeStart) {
          ready_ = since(how_.t0);
        } else if (const int fd = dialLoopback(port_); fd >= 0) {
          ready_ = since(how_.t0);
          ::close(fd);
        }
      }
      if (ready_ >= 0 && (!wantEvent || connected_ >= 0)) return;
      if (proc_->exited()) break;
      std::this_thread::sleep_for(2ms);
    }
    proc_->kill();
    if (ready_ < 0) die("no forward within 10 s of the start; its output:\n" + log());
    die("no \"connected\" event within 10 s of the start; its output:\n" + log());
  }

  test::TunnelStack& stack_;
  test::TempDir dir_;
  std::unique_ptr<test::Process> proc_;
  ProcessStart how_;
  int port_ = 0;
  double ready_ = -1;
  double connected_ = -1;
};

test::TempDir tempDir() {
  auto dir = test::TempDir::create("fwd-bench");
  if (!dir.ok()) die(dir.error().text());
  return std::move(*dir);
}

// The component's tunnel runs on an event loop of its own thread: the
// connection, its remote forward, and for every forwarded connection a
// dial of the sink and the component's splice both ways; both ends close
// when either direction ends.
class ComponentTunnel final : public Tunnel {
 public:
  ComponentTunnel(test::TunnelStack& stack, int sinkPort, std::string* cipher)
      : stack_(stack), work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    test::Sshd& node = stack.node();
    std::promise<std::string> up;
    auto upped = up.get_future();
    asio::co_spawn(io_, connect(node.address(), config(node), sinkPort, std::move(up)),
                   asio::detached);
    if (upped.wait_for(20s) != std::future_status::ready) {
      die("the component's tunnel did not come up within 20 s");
    }
    if (std::string err = upped.get(); !err.empty()) die(err);
    *cipher = cipher_;
  }
  ~ComponentTunnel() override {
    if (thread_.joinable()) stop();
  }

  int publicPort() const override { return port_; }

  std::string stop() override {
    asio::post(io_, [this] {
      if (client_ != nullptr) client_->close();
    });
    // The loop runs out of work once the connection and every forwarded
    // connection have ended.
    work_.reset();
    thread_.join();
    return waitPortClosed(stack_);
  }

 private:
  static ssh::ClientConfig config(test::Sshd& node) {
    ssh::ClientConfig cfg;
    cfg.user = node.user();
    cfg.password = [pw = node.password()] { return pw; };
    cfg.hostKeyCallback = [keys = node.hostKeys()](std::string_view, const NetAddr&,
                                                   const ssh::PublicKey& key) -> Error {
      for (const auto& k : keys) {
        auto p = ssh::PublicKey::parseAuthorizedKey(k);
        if (p.ok() && p->blob() == key.blob()) return {};
      }
      return Error::make("host key not pinned");
    };
    return cfg;
  }

  // Dials the node, shakes hands and serves the connection until it ends.
  // `up` gets an empty text once the forward is there, else the error.
  Awaitable<void> connect(std::string address, ssh::ClientConfig cfg, int sinkPort,
                          std::promise<std::string> up) {
    auto tcp = co_await dialTcp(address, 10s);
    if (!tcp.ok()) {
      up.set_value(tcp.error().text());
      co_return;
    }
    auto shook = co_await (ssh::clientHandshake(std::move(*tcp), address, cfg) || sleepFor(10s));
    if (shook.index() != 0) {
      up.set_value("the component's handshake took longer than 10 s");
      co_return;
    }
    auto& transport = std::get<0>(shook);
    if (!transport.ok()) {
      up.set_value(transport.error().text());
      co_return;
    }
    ssh::Client client(std::move(*transport));
    client_ = &client;
    cipher_ = client.transport().algorithms().cipherClientToServer;
    co_await (client.run() && serveForward(client, sinkPort, up));
    client_ = nullptr;
  }

  Awaitable<void> serveForward(ssh::Client& client, int sinkPort, std::promise<std::string>& up) {
    auto l = co_await client.listenTcp("127.0.0.1:0");
    if (!l.ok()) {
      up.set_value("the component's remote forward: " + l.error().text());
      client.close();
      co_return;
    }
    port_ = portOf((*l)->addr().address);
    up.set_value({});
    TaskGroup conns(co_await asio::this_coro::executor);
    for (;;) {
      auto f = co_await (*l)->accept();
      if (!f.ok()) break;
      conns.spawn(pipeToSink(std::move(*f), sinkPort));
    }
    conns.cancelAll();
    co_await conns.join();
  }

  static Awaitable<void> pipeToSink(ssh::Forwarded f, int sinkPort) {
    auto local = co_await dialTcp("127.0.0.1:" + std::to_string(sinkPort), 10s);
    if (local.ok()) {
      co_await ssh::splice(*f.channel, *local);
      asio::error_code ec;
      local->close(ec);
    }
    f.channel->close();
  }

  test::TunnelStack& stack_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Set on the loop before `up` is set, read by the caller after it.
  int port_ = 0;
  std::string cipher_;
  ssh::Client* client_ = nullptr;  // the loop's, while the connection runs
};

}  // namespace

ProcStat statOf(const Tunnel& t) {
  const auto s = readProcStat(t.pid());
  if (!s) die("cannot read /proc for pid " + std::to_string(t.pid()));
  return *s;
}

std::unique_ptr<test::TunnelStack> startStack(const std::string& apiKey, const std::string& ciphers,
                                              std::function<std::string()> nodeAddress) {
  test::TunnelStackOptions opts;
  opts.apiKey = apiKey;
  opts.nodeAddress = std::move(nodeAddress);
  opts.eventsScript = kQuietEvents;
  opts.ciphers = ciphers;
  opts.permitTTY = true;
  auto stack = test::TunnelStack::start(opts);
  if (!stack.ok()) die("local stack: " + stack.error().text());
  return std::move(*stack);
}

std::unique_ptr<Tunnel> startDrelTiny(test::TunnelStack& stack, const std::string& program,
                                      const std::string& apiKey, int sinkPort, bool timeStart) {
  test::TempDir dir = tempDir();
  ProcessStart how;
  how.stopSignal = SIGINT;
  how.mustExitZero = true;
  how.timeStart = timeStart;
  how.hasConnectedEvent = true;
  how.t0 = Clock::now();
  auto proc = test::Process::spawn(
      {program, "http", std::to_string(sinkPort)}, dir.file("log"),
      {"DREL_ADDR=" + stack.controlPlaneURL(), "DREL_API_KEY=" + apiKey, "DREL_LOG_FORMAT=json"});
  if (!proc.ok()) die(proc.error().text());
  return std::make_unique<ProcessTunnel>(stack, std::move(dir), std::move(*proc), how);
}

std::unique_ptr<Tunnel> startSshR(test::TunnelStack& stack, const std::string& cipher, int sinkPort,
                                  bool terminal, bool timeStart, int nodePort) {
  test::TempDir dir = tempDir();
  // ssh reads the password from an askpass program, which reads it from
  // the environment: it never lands in a file or on a command line.
  const std::string askpass = dir.file("askpass");
  if (Error e = test::writeFile(askpass, "#!/bin/sh\nprintf '%s\\n' \"$DREL_BENCH_PW\"\n", 0700)) {
    die(e.text());
  }
  test::Sshd& node = stack.node();
  const std::string port = std::to_string(nodePort != 0 ? nodePort : node.port());
  // The forward is bound to 127.0.0.1, as drel-tiny's is. Without a bind
  // address ssh asks for "localhost", and sshd listens on ::1 first and on
  // 127.0.0.1 with the same port a moment later, or not at all when an
  // IPv4 socket already holds that port: clients of 127.0.0.1 are refused.
  // The node's keys are pinned, as drel-tiny pins those of the answer.
  std::string knownHosts;
  for (const auto& k : node.hostKeys()) {
    knownHosts += "[127.0.0.1]:" + port + " " + k + "\n";
  }
  if (Error e = test::writeFile(dir.file("known_hosts"), knownHosts)) die(e.text());
  std::vector<std::string> argv = {
      "/usr/bin/ssh", "-F",
      "/dev/null",    terminal ? "-tt" : "-N",
      "-p",           port,
      "-o",           "UserKnownHostsFile=" + dir.file("known_hosts"),
      "-o",           "GlobalKnownHostsFile=/dev/null",
      "-o",           "StrictHostKeyChecking=yes",
      "-o",           "PreferredAuthentications=password",
      "-o",           "ExitOnForwardFailure=yes",
      "-o",           "LogLevel=ERROR",
      "-c",           cipher,
      "-R",           "127.0.0.1:0:127.0.0.1:" + std::to_string(sinkPort),
      "-l",           node.user(),
      "127.0.0.1"};
  std::vector<std::string> env = {"DREL_BENCH_PW=" + node.password(), "SSH_ASKPASS=" + askpass,
                                  "SSH_ASKPASS_REQUIRE=force"};
  ProcessStart how;
  how.timeStart = timeStart;
  how.repeatStopSignal = true;
  if (terminal) {
    // stdin is a FIFO that this process holds open and never writes: ssh
    // sees neither bytes nor an end.
    const std::string fifo = dir.file("stdin");
    if (::mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo " + fifo + ": " + std::strerror(errno));
    how.heldFd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (how.heldFd < 0) die("open " + fifo + ": " + std::strerror(errno));
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$DREL_BENCH_STDIN\""});
    env.push_back("DREL_BENCH_STDIN=" + fifo);
  }
  how.t0 = Clock::now();
  auto proc = test::Process::spawn(argv, dir.file("log"), env);
  if (!proc.ok()) die(proc.error().text());
  return std::make_unique<ProcessTunnel>(stack, std::move(dir), std::move(*proc), how);
}

std::unique_ptr<Tunnel> startComponent(test::TunnelStack& stack, int sinkPort,
                                       std::string* cipher) {
  return std::make_unique<ComponentTunnel>(stack, sinkPort, cipher);
}

}  // namespace drel::bench
