// One forwarded connection's throughput and 1,000 sequential short
// request-answer connections, through our client's remote forward and
// through OpenSSH's `ssh -R`, both against the same loopback sshd with the
// same cipher. Prints both side by side.
//
//   fwd_bench [MiB=1024] [connections=1000]
//
// Needs root: the sshd harness creates the user "drel".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/pipe.h"
#include "sdk/base/socket.h"
#include "sdk/base/task.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/handshake.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using drel::ConnPtr;
using drel::Error;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReq = 64;  // request and answer size

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fwd_bench: %s\n", what.c_str());
  std::exit(1);
}

// Plain blocking sockets for the driver, so it measures the tunnel and
// not our stream classes.
int dialRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

bool readFull(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The local service. Bulk: reads `bulk` bytes, then answers one byte.
// Echo: answers each kReq-byte request with kReq bytes.
class Sink {
 public:
  Sink(std::size_t bulk, bool echo) : bulk_(bulk), echo_(echo) {
    auto l = drel::listenTcp("127.0.0.1:0");
    if (!l.ok()) die(l.error().text());
    l_ = std::move(*l);
    port_ = std::stoi(l_->addr().address.substr(l_->addr().address.rfind(':') + 1));
    (void)drel::go([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c.ok()) return;
        (void)drel::go([this, c = *c] { serve(*c); });
      }
    });
  }
  ~Sink() { l_->close(); }
  int port() const { return port_; }

 private:
  void serve(drel::Conn& c) {
    std::vector<std::uint8_t> buf(echo_ ? kReq : 256 * 1024);
    if (echo_) {
      std::size_t got = 0;
      while (got < kReq) {
        auto n = c.read(std::span(buf).subspan(got));
        if (!n.ok()) return c.close(), void();
        got += *n;
      }
      c.write(buf);
    } else {
      std::size_t got = 0;
      while (got < bulk_) {
        auto n = c.read(buf);
        if (!n.ok()) return c.close(), void();
        got += *n;
      }
      std::uint8_t ok = 1;
      c.write({&ok, 1});
    }
    // Wait for the driver to close first.
    c.read(buf);
    c.close();
  }

  std::size_t bulk_;
  bool echo_;
  std::unique_ptr<drel::Listener> l_;
  int port_ = 0;
};

// Our side of a forward: every accepted connection is piped to the sink,
// both ways, and both ends close when either direction ends.
void serveForward(drel::ssh::ForwardListener& l, int sinkPort) {
  for (;;) {
    auto pub = l.accept();
    if (!pub.ok()) return;
    (void)drel::go([pub = *pub, sinkPort] {
      auto local = drel::dialTcp("127.0.0.1:" + std::to_string(sinkPort), 10s);
      if (!local.ok()) return pub->close(), void();
      ConnPtr loc = *local;
      (void)drel::go([pub, loc] {
        drel::copyStream(*pub, *loc);
        loc->close();
        pub->close();
      });
      drel::copyStream(*loc, *pub);
      loc->close();
      pub->close();
    });
  }
}

double bulkRun(int port, std::size_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  int fd = dialRaw(port);
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
    if (!writeFull(fd, buf.data(), std::min(buf.size(), bytes - sent))) die("bulk write");
  }
  char ok = 0;
  if (!readFull(fd, &ok, 1)) die("bulk: no answer from the sink");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return s;
}

double requestRuns(int port, int count) {
  char req[kReq], ans[kReq];
  std::memset(req, 'q', sizeof req);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = dialRaw(port);
    if (!writeFull(fd, req, sizeof req) || !readFull(fd, ans, sizeof ans)) die("request-answer");
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figures {
  double bulkSeconds = 0;
  double requestSeconds = 0;
};

Figures ours(const drel::test::Sshd& sshd, std::size_t bytes, int count, int bulkSink, int echoSink,
             std::string& cipher) {
  auto tcp = drel::dialTcp(sshd.address(), 10s);
  if (!tcp.ok()) die(tcp.error().text());
  drel::ssh::ClientConfig cfg;
  cfg.user = sshd.user();
  cfg.password = [pw = sshd.password()] { return pw; };
  cfg.hostKeyCallback = [keys = sshd.hostKeys()](std::string_view, const drel::NetAddr&,
                                                 const drel::ssh::PublicKey& key) -> Error {
    for (const auto& k : keys) {
      auto p = drel::ssh::PublicKey::parseAuthorizedKey(k);
      if (p.ok() && p->blob() == key.blob()) return {};
    }
    return Error::make("host key not pinned");
  };
  auto t = drel::ssh::clientHandshake(*tcp, sshd.address(), cfg);
  if (!t.ok()) die(t.error().text());
  auto client = drel::ssh::startClient(std::move(*t));
  auto alg = client->transport().algorithms();
  cipher = alg.cipherClientToServer;
  auto bulkL = client->listenTcp("127.0.0.1:0");
  auto echoL = client->listenTcp("127.0.0.1:0");
  if (!bulkL.ok() || !echoL.ok()) die("our remote forward failed");
  auto port = [](const drel::ssh::ForwardListener& l) {
    auto a = l.addr().address;
    return std::stoi(a.substr(a.rfind(':') + 1));
  };
  std::thread b([&] { serveForward(**bulkL, bulkSink); });
  std::thread e([&] { serveForward(**echoL, echoSink); });
  Figures f;
  f.bulkSeconds = bulkRun(port(**bulkL), bytes);
  f.requestSeconds = requestRuns(port(**echoL), count);
  client->close();
  b.join();
  e.join();
  return f;
}

Figures openssh(const drel::test::Sshd& sshd, std::size_t bytes, int count, int bulkSink,
                int echoSink, const std::string& cipher) {
  auto dir = drel::test::TempDir::create("fwd-bench");
  if (!dir.ok()) die(dir.error().text());
  const std::string askpass = dir->file("askpass");
  drel::test::writeFile(askpass, "#!/bin/sh\nprintf '%s\\n' \"$DREL_BENCH_PW\"\n", 0700);
  ::setenv("DREL_BENCH_PW", sshd.password().c_str(), 1);
  ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
  ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  const std::string log = dir->file("ssh.log");
  auto proc = drel::test::Process::spawn({"/usr/bin/ssh", "-F",
                                          "/dev/null",    "-N",
                                          "-p",           std::to_string(sshd.port()),
                                          "-o",           "UserKnownHostsFile=/dev/null",
                                          "-o",           "GlobalKnownHostsFile=/dev/null",
                                          "-o",           "StrictHostKeyChecking=no",
                                          "-o",           "PreferredAuthentications=password",
                                          "-o",           "ExitOnForwardFailure=yes",
                                          "-o",           "LogLevel=INFO",
                                          "-c",           cipher,
                                          "-R",           "0:127.0.0.1:" + std::to_string(bulkSink),
                                          "-R",           "0:127.0.0.1:" + std::to_string(echoSink),
                                          "-l",           sshd.user(),
                                          "127.0.0.1"},
                                         log);
  if (!proc.ok()) die(proc.error().text());
  ::unsetenv("DREL_BENCH_PW");
  // "Allocated port N for remote forward to 127.0.0.1:SINK"
  std::regex re("Allocated port (\\d+) for remote forward to 127\\.0\\.0\\.1:(\\d+)");
  int bulkPort = 0, echoPort = 0;
  for (int i = 0; i < 200 && (bulkPort == 0 || echoPort == 0); ++i) {
    std::string text = drel::test::readFile(log);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      int port = std::stoi((*it)[1]), sink = std::stoi((*it)[2]);
      (sink == bulkSink ? bulkPort : echoPort) = port;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (bulkPort == 0 || echoPort == 0)
    die("ssh -R did not report its ports:\n" + drel::test::readFile(log));
  Figures f;
  f.bulkSeconds = bulkRun(bulkPort, bytes);
  f.requestSeconds = requestRuns(echoPort, count);
  (*proc)->kill();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::size_t bytes = mib << 20;

  auto sshd = drel::test::Sshd::start();
  if (!sshd.ok()) die(sshd.error().text());
  Sink bulk(bytes, false), echo(bytes, true);

  std::string cipher;
  Figures a = ours(**sshd, bytes, count, bulk.port(), echo.port(), cipher);
  Figures b = openssh(**sshd, bytes, count, bulk.port(), echo.port(), cipher);

  auto rate = [&](double s) { return static_cast<double>(mib) / s; };
  std::printf("cipher: %s, same sshd on loopback\n", cipher.c_str());
  std::printf("%-40s %14s %14s\n", "", "drel ssh", "ssh -R");
  std::printf("%-40s %10.1f MiB/s %8.1f MiB/s\n",
              ("one forwarded connection, " + std::to_string(mib) + " MiB").c_str(),
              rate(a.bulkSeconds), rate(b.bulkSeconds));
  std::printf("%-40s %12.3f s %12.3f s\n",
              (std::to_string(count) + " request-answer connections").c_str(), a.requestSeconds,
              b.requestSeconds);
  std::printf("%-40s %11.3f ms %11.3f ms\n", "  per connection", a.requestSeconds * 1e3 / count,
              b.requestSeconds * 1e3 / count);
  return 0;
}
