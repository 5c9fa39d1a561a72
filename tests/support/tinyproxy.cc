/*
 * Runs tinyproxy as a child process and returns it once its port accepts connections. start()
 * checks the prerequisites, writes a hosts file and a configuration into a TempDir, spawns the
 * proxy on them and polls the port. The TinyProxy object owns both the directory and the process;
 * proc_ is declared after dir_, so it is destroyed before the files are removed.
 */
#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace drel::test {

namespace {

// Makes one loopback connection and closes it without sending a request, just to learn whether
// something listens there.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<TinyProxy>> TinyProxy::start(const std::vector<std::string>& names) {
  if (::geteuid() != 0) return Error::make("tinyproxy: the test needs root for its namespace");
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
    return Error::make("tinyproxy: /usr/bin/tinyproxy is missing (install the tinyproxy package)");
  }
  auto dir = TempDir::create("drel-tinyproxy");
  if (!dir.ok()) return dir.error();
  auto port = freePort();
  if (!port.ok()) return port.error();

  std::unique_ptr<TinyProxy> p(new TinyProxy());
  p->dir_ = std::move(*dir);
  p->port_ = *port;

  std::string hosts = readFile("/etc/hosts");
  // Without a final newline, the added entry would run into the last line of the copied file.
  if (!hosts.empty() && hosts.back() != '\n') hosts += '\n';
  hosts += "127.0.0.1";
  for (const auto& n : names) hosts += " " + n;
  hosts += "\n";
  const std::string hostsPath = p->dir_.file("hosts");
  if (Error e = writeFile(hostsPath, hosts, 0644)) return e;

  const std::string conf = "Port " + std::to_string(p->port_) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 30\n"
                           "MaxClients 50\n"
                           "Allow 127.0.0.1\n"
                           "LogLevel Info\n"
                           "LogFile \"" +
                           p->dir_.file("proxy.log") +
                           "\"\n"
                           "ViaProxyName \"" +
                           kViaName + "\"\n";
  // The shell command below receives hostsPath as $0 and this path as $1, so neither has to be
  // quoted into the script text.
  const std::string confPath = p->dir_.file("tinyproxy.conf");
  if (Error e = writeFile(confPath, conf, 0644)) return e;

  // unshare execs the shell in the new namespace, which execs tinyproxy:
  // one process throughout, so it dies with the thread that started it.
  auto proc =
      Process::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$0\" /etc/hosts && exec /usr/bin/tinyproxy -d -c \"$1\"",
                      hostsPath, confPath},
                     p->dir_.file("stderr.log"));
  if (!proc.ok()) return proc.error();
  p->proc_ = std::move(*proc);

  // Up to 200 tries with 25 ms between them, so about five seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    if (accepts(p->port_)) return p;
    // Once the process has ended there is nothing left to wait for, and the error below can be
    // reported early.
    if (p->proc_->exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Both logs are included because a failure in unshare or mount happens before tinyproxy runs and
  // can show up only in stderr.log; a log that does not exist adds nothing.
  return Error::make("tinyproxy did not start: " + readFile(p->dir_.file("stderr.log")) +
                     readFile(p->dir_.file("proxy.log")));
}

std::string TinyProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::log() const {
  return readFile(dir_.file("proxy.log"));
}

}  // namespace drel::test
