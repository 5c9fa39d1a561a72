/*
 * Starts sshd or dropbear on loopback for a test and keeps what the test needs to log in. Both
 * start methods first call prepare(), which fills in the user, directory, forced command and host
 * keys, and then launch(), which picks a port, asks a callback for the command line, spawns the
 * server and waits for its SSH greeting. The callback has to run after the port is chosen, because
 * the command line or the configuration file contains it. Sshd puts its settings in a generated
 * sshd_config, while Dropbear passes them as arguments.
 */
#include "tests/support/servers.h"

#include <sys/stat.h>

#include <thread>

#include "sdk/base/text.h"
#include "tests/support/hostkeys.h"
#include "tests/support/net.h"
#include "tests/support/testuser.h"

namespace drel::test {

namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 5;
// The limit holds for one attempt, not for all of them together.
constexpr auto kStartLimit = 10s;

// The outcome steers launch(): an exit may lead to another attempt on a new port, a time-out ends
// the start.
enum class Ready { yes, exited, timedOut };

// Waits until the server answers a connection with its identification line.
Ready waitReady(Process& proc, int port) {
  const auto end = Clock::now() + kStartLimit;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  while (Clock::now() < end) {
    if (proc.exited()) return Ready::exited;
    auto c = dialTcp(addr, 500ms);
    // An accepted connection is not enough, since the kernel completes it as soon as the port
    // listens. Only the greeting shows that the server handles connections.
    if (c.ok()) {
      (*c)->setDeadline(Clock::now() + 2s);
      std::string line;
      std::uint8_t b = 0;
      // Reads byte by byte up to the newline, at most 256 bytes, with the deadline above bounding
      // a silent peer. A line such as "SSH-2.0-..." counts as ready; an empty or different one
      // leads to another try after 20 ms.
      while (line.size() < 256) {
        auto n = (*c)->read({&b, 1});
        if (!n.ok() || b == '\n') break;
        line.push_back(static_cast<char>(b));
      }
      (*c)->close();
      if (line.rfind("SSH-", 0) == 0) return Ready::yes;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Ready::timedOut;
}

bool portTaken(const std::string& log) {
  // This is the system's message text for EADDRINUSE, looked up in the server's own output.
  return log.find("Address already in use") != std::string::npos;
}

}  // namespace

// Must run before launch(), which writes its log into dir_. After an error the members may be
// partly filled, and the start methods then drop the whole object.
Result<std::vector<std::string>> TestServer::prepare(const std::string& script, const char* prefix,
                                                     KeyTool tool,
                                                     const std::vector<std::string>& keyTypes) {
  auto u = testUser();
  if (!u.ok()) return u.error();
  user_ = u->name;
  password_ = u->password;
  auto d = TempDir::create(prefix);
  if (!d.ok()) return d.error();
  dir_ = std::move(*d);
  // The test user runs the forced command from here.
  ::chmod(dir_.path().c_str(), 0755);
  // Without a script forceCommand_ stays empty, which the start methods take as "no forced
  // command".
  if (!script.empty()) {
    forceCommand_ = dir_.file("events");
    if (Error e = writeFile(forceCommand_, script, 0755)) return e;
  }
  std::vector<std::string> keyFiles;
  for (const auto& t : keyTypes) {
    auto k = hostKeyFile(tool, t);
    if (!k.ok()) return k.error();
    keyFiles.push_back(k->path);
    // types_ and hostKeys_ grow together: hostKey() finds a type's index in one and reads the line
    // at that index in the other.
    types_.push_back(t);
    hostKeys_.push_back(k->publicLine);
  }
  return keyFiles;
}

// The port from freePort() is only known to have been free a moment ago, so another process can
// take it before the server binds. That case alone is retried; other failures return at once with
// the log, which usually holds the reason.
Error TestServer::launch(const std::string& name, const CommandFor& command) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto port = freePort();
    if (!port.ok()) return port.error();
    port_ = *port;
    // Called anew for each attempt, as port_ has changed; Sshd rewrites its configuration file
    // here.
    auto argv = command();
    if (!argv.ok()) return argv.error();
    auto proc = Process::spawn(*argv, dir_.file("server.log"));
    if (!proc.ok()) return proc.error();
    proc_ = std::move(*proc);
    switch (waitReady(*proc_, port_)) {
      case Ready::yes:
        return {};
      case Ready::exited:
        // This continues the for loop, not the switch, and so moves on to the next port.
        if (portTaken(log())) continue;
        return Error::make(name + " exited at start: " + log());
      case Ready::timedOut:
        // Killed before the log is read, so the error holds everything the server wrote.
        proc_->kill();
        return Error::make(name + " did not answer within " + durationString(kStartLimit) + ": " +
                           log());
    }
  }
  return Error::make(name + " found no free port: " + log());
}

std::string TestServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::hostKey(std::string_view type) const {
  // With a type listed twice, the first key's line is returned.
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) return hostKeys_[i];
  }
  return {};
}

std::string TestServer::log() const {
  return readFile(dir_.file("server.log"));
}

std::string Sshd::config() const {
  return readFile(dir_.file("sshd_config"));
}

Result<std::unique_ptr<Sshd>> Sshd::start(const SshdOptions& opts) {
  std::unique_ptr<Sshd> s(new Sshd);
  auto keyFiles =
      s->prepare(opts.forceCommandScript, "drel-sshd", KeyTool::openssh, opts.hostKeyTypes);
  if (!keyFiles.ok()) return keyFiles.error();
  std::string keyLines;
  for (const auto& path : *keyFiles) keyLines += "HostKey " + path + "\n";
  // The callback captures by reference; that works because launch() calls it only while this
  // function's locals are alive.
  const Error started = s->launch("sshd", [&]() -> Result<std::vector<std::string>> {
    // Password login is the one method left on, and only for the test user.
    std::string cfg = "Port " + std::to_string(s->port_) +
                      "\n"
                      "ListenAddress 127.0.0.1\n" +
                      keyLines + "PidFile " + s->dir_.file("sshd.pid") +
                      "\n"
                      "LogLevel VERBOSE\n"
                      "PasswordAuthentication yes\n"
                      "KbdInteractiveAuthentication no\n"
                      "PubkeyAuthentication no\n"
                      "UsePAM no\n"
                      "PermitRootLogin no\n"
                      "AllowUsers " +
                      s->user_ +
                      "\n"
                      "StrictModes no\n"
                      "UseDNS no\n"
                      "LoginGraceTime 30\n"
                      "X11Forwarding no\n"
                      "PermitTTY " +
                      std::string(opts.permitTTY ? "yes" : "no") +
                      "\n"
                      "AllowAgentForwarding no\n"
                      "AllowTcpForwarding " +
                      opts.allowTcpForwarding +
                      "\n"
                      "GatewayPorts no\n"
                      "PermitListen " +
                      opts.permitListen + "\n";
    // Empty options write no line at all, which leaves sshd's default in force.
    if (!opts.hostKeyAlgorithms.empty())
      cfg += "HostKeyAlgorithms " + opts.hostKeyAlgorithms + "\n";
    if (!opts.ciphers.empty()) cfg += "Ciphers " + opts.ciphers + "\n";
    if (!opts.kexAlgorithms.empty()) cfg += "KexAlgorithms " + opts.kexAlgorithms + "\n";
    if (!opts.macs.empty()) cfg += "MACs " + opts.macs + "\n";
    if (!opts.rekeyLimit.empty()) cfg += "RekeyLimit " + opts.rekeyLimit + "\n";
    if (!s->forceCommand_.empty()) cfg += "ForceCommand " + s->forceCommand_ + "\n";
    // For most keywords sshd keeps the first value it reads, so an extra "PermitTTY yes" does not
    // override the line above. Coming last also lets extra lines open a Match block without
    // drawing the generated settings into it.
    for (const auto& l : opts.extraConfig) cfg += l + "\n";
    if (Error e = writeFile(s->dir_.file("sshd_config"), cfg)) return e;
    // -D keeps sshd in the foreground, so the spawned pid remains the server's; a daemon would
    // look as if it had exited. -e sends its messages to stderr and thus into server.log.
    return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                    s->dir_.file("sshd_config")};
  });
  if (started) return started;
  return s;
}

Result<std::unique_ptr<Dropbear>> Dropbear::start(const DropbearOptions& opts) {
  std::unique_ptr<Dropbear> s(new Dropbear);
  auto keyFiles =
      s->prepare(opts.forceCommandScript, "drel-dropbear", KeyTool::dropbear, opts.hostKeyTypes);
  if (!keyFiles.ok()) return keyFiles.error();
  const Error started = s->launch("dropbear", [&]() -> Result<std::vector<std::string>> {
    // -F and -E do for dropbear what -D and -e do for sshd, and -w refuses root logins. address()
    // is valid here because launch() has set port_.
    std::vector<std::string> argv{
        "/usr/sbin/dropbear",        "-F", "-E", "-w", "-p", s->address(), "-P",
        s->dir_.file("dropbear.pid")};
    // One -r for each key file, in the order of hostKeyTypes.
    for (const auto& path : *keyFiles) argv.insert(argv.end(), {"-r", path});
    if (!s->forceCommand_.empty()) argv.insert(argv.end(), {"-c", s->forceCommand_});
    argv.insert(argv.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    return argv;
  });
  if (started) return started;
  return s;
}

}  // namespace drel::test
