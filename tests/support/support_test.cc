// The harness itself: the servers it starts let the test user in with the
// run's password and no other, present the host keys it reports, run the
// forced command, and are gone once stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tests/support/listen_ports.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

using namespace std::chrono_literals;

using StartFn = std::function<Result<std::unique_ptr<TestServer>>(const std::string& script)>;

struct ServerKind {
  const char* name;
  StartFn start;
};

const ServerKind kKinds[] = {
    {"sshd",
     [](const std::string& script) -> Result<std::unique_ptr<TestServer>> {
       SshdOptions o;
       o.hostKeyTypes = {"ecdsa256", "ed25519"};
       o.forceCommandScript = script;
       auto s = Sshd::start(o);
       if (!s.ok()) return s.error();
       return std::unique_ptr<TestServer>(std::move(*s));
     }},
    {"dropbear",
     [](const std::string& script) -> Result<std::unique_ptr<TestServer>> {
       DropbearOptions o;
       o.hostKeyTypes = {"ecdsa256", "ed25519"};
       o.forceCommandScript = script;
       auto s = Dropbear::start(o);
       if (!s.ok()) return s.error();
       return std::unique_ptr<TestServer>(std::move(*s));
     }},
};

// Logs in with OpenSSH's client, the password coming from an askpass
// script, and the server's reported keys as the only known hosts.
Result<RunResult> sshLogin(const TestServer& srv, const TempDir& dir, const std::string& password,
                           const std::string& knownKey) {
  const std::string askpass = dir.file("askpass");
  if (Error e = writeFile(askpass, "#!/bin/sh\nprintf '%s\\n' \"$DREL_SMOKE_PW\"\n", 0700))
    return e;
  const std::string known = dir.file("known_hosts");
  if (Error e =
          writeFile(known, "[127.0.0.1]:" + std::to_string(srv.port()) + " " + knownKey + "\n")) {
    return e;
  }
  return run({"/usr/bin/ssh",
              "-F",
              "/dev/null",
              "-p",
              std::to_string(srv.port()),
              "-o",
              "UserKnownHostsFile=" + known,
              "-o",
              "StrictHostKeyChecking=yes",
              "-o",
              "PreferredAuthentications=password",
              "-o",
              "NumberOfPasswordPrompts=1",
              "-o",
              "ConnectTimeout=5",
              "-o",
              "HostKeyAlgorithms=ssh-ed25519",
              "-l",
              srv.user(),
              "127.0.0.1",
              "ignored"},
             {}, 20s,
             {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DREL_SMOKE_PW=" + password});
}

class Servers : public ::testing::TestWithParam<ServerKind> {};

TEST_P(Servers, LetInTheTestUserWithThePasswordOnly) {
  auto srv = GetParam().start("#!/bin/sh\necho forced-command-ran\necho noise >&2\n");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto dir = TempDir::create("drel-smoke");
  ASSERT_TRUE(dir.ok());
  ASSERT_FALSE((*srv)->password().empty());
  ASSERT_EQ((*srv)->hostKeys().size(), 2u);
  const std::string ed = (*srv)->hostKey("ed25519");
  ASSERT_EQ(ed.rfind("ssh-ed25519 ", 0), 0u) << ed;

  auto ok = sshLogin(**srv, *dir, (*srv)->password(), ed);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->exitStatus, 0) << ok->output << "\nserver log:\n" << (*srv)->log();
  EXPECT_NE(ok->output.find("forced-command-ran"), std::string::npos) << ok->output;

  auto wrong = sshLogin(**srv, *dir, (*srv)->password() + "x", ed);
  ASSERT_TRUE(wrong.ok()) << wrong.error().text();
  EXPECT_NE(wrong->exitStatus, 0) << wrong->output;
  EXPECT_EQ(wrong->output.find("forced-command-ran"), std::string::npos);

  // Only another of the server's keys is known while ed25519 is asked
  // for: the client must refuse, so the reported keys are really the ones
  // the server presents.
  const std::string ecdsa = (*srv)->hostKey("ecdsa256");
  ASSERT_EQ(ecdsa.rfind("ecdsa-sha2-nistp256 ", 0), 0u) << ecdsa;
  auto mismatch = sshLogin(**srv, *dir, (*srv)->password(), ecdsa);
  ASSERT_TRUE(mismatch.ok());
  EXPECT_NE(mismatch->exitStatus, 0) << mismatch->output;
  EXPECT_EQ(mismatch->output.find("forced-command-ran"), std::string::npos);
}

TEST_P(Servers, StopEndsOpenAndStoppedSessions) {
  auto srv = GetParam().start("");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto c = dialTcp((*srv)->address(), 2s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_FALSE((*c)->setDeadline(Clock::now() + 5s));
  std::uint8_t buf[64];
  auto n = (*c)->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "SSH-");

  // The connection's own process exists and can be frozen.
  const auto end = Clock::now() + 5s;
  while ((*srv)->sessionPids().empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE((*srv)->sessionPids().empty());
  ASSERT_FALSE((*srv)->signalSessions(SIGSTOP));

  const pid_t pid = (*srv)->pid();
  (*srv)->stop();
  (*srv)->stop();
  // Killed even though it was stopped: the connection ends.
  for (;;) {
    auto r = (*c)->read(buf);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().hasKind(ErrKind::timeout)) << r.error().text();
      break;
    }
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the server process is still there";
  EXPECT_FALSE(dialTcp((*srv)->address(), 1s).ok());
}

// sshd's cipher list and terminal permission, as OpenSSH's client meets
// them: a single offered cipher is the only one a client can get, and a
// forced terminal is granted only when allowed.
TEST(Harness, SshdOffersOnlyItsCiphersAndTerminalsWhenAllowed) {
  struct Case {
    const char* name;
    std::string serverCiphers;
    bool permitTTY;
    const char* clientCipher;
    bool terminal;
    bool ran;          // the forced command ran and the client exited with 0
    const char* seen;  // what the forced command printed
  };
  const std::string chacha = "chacha20-poly1305@openssh.com";
  const Case cases[] = {
      {"offered cipher", chacha, false, "chacha20-poly1305@openssh.com", false, true, "no-tty"},
      {"cipher not offered", chacha, false, "aes128-gcm@openssh.com", false, false, ""},
      {"terminal allowed", "", true, "aes128-gcm@openssh.com", true, true, "tty"},
      {"terminal refused", "", false, "aes128-gcm@openssh.com", true, false, ""},
  };
  auto dir = TempDir::create("drel-harness");
  ASSERT_TRUE(dir.ok());
  const std::string askpass = dir->file("askpass");
  ASSERT_FALSE(writeFile(askpass, "#!/bin/sh\nprintf '%s\\n' \"$DREL_SMOKE_PW\"\n", 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshdOptions o;
    o.ciphers = c.serverCiphers;
    o.permitTTY = c.permitTTY;
    o.forceCommandScript = "#!/bin/sh\nif [ -t 0 ]; then echo is-tty; else echo is-no-tty; fi\n";
    auto srv = Sshd::start(o);
    ASSERT_TRUE(srv.ok()) << srv.error().text();
    const std::string known = dir->file("known_hosts");
    ASSERT_FALSE(writeFile(known, "[127.0.0.1]:" + std::to_string((*srv)->port()) + " " +
                                      (*srv)->hostKey("ed25519") + "\n"));
    auto r = run({"/usr/bin/ssh", "-F",
                  "/dev/null",    c.terminal ? "-tt" : "-T",
                  "-p",           std::to_string((*srv)->port()),
                  "-o",           "UserKnownHostsFile=" + known,
                  "-o",           "StrictHostKeyChecking=yes",
                  "-o",           "PreferredAuthentications=password",
                  "-o",           "NumberOfPasswordPrompts=1",
                  "-o",           "ConnectTimeout=5",
                  "-c",           c.clientCipher,
                  "-l",           (*srv)->user(),
                  "127.0.0.1"},
                 {}, 20s,
                 {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force",
                  "DREL_SMOKE_PW=" + (*srv)->password()});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exitStatus == 0, c.ran) << r->output;
    if (c.ran) {
      // "is-tty" is no part of "is-no-tty".
      EXPECT_NE(r->output.find(std::string("is-") + c.seen), std::string::npos) << r->output;
    }
  }
}

// The listening ports of processes: sshd's own, and this process's
// listener but not the local port of a connection it holds, however many
// other sockets the machine has.
TEST(Harness, ListeningPortsOfProcesses) {
  auto srv = Sshd::start();
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  EXPECT_EQ(listeningPorts({(*srv)->pid()}), std::vector<int>{(*srv)->port()});

  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string addr = (*l)->addr().address;
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto c = dialTcp((*srv)->address(), 2s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  const std::string local = (*c)->localAddr().address;
  const int localPort = std::stoi(local.substr(local.rfind(':') + 1));

  const auto mine = listeningPorts({::getpid()});
  EXPECT_NE(std::find(mine.begin(), mine.end(), port), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), localPort), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), (*srv)->port()), mine.end());
  // A process that has ended listens nowhere.
  (*srv)->stop();
  EXPECT_TRUE(listeningPorts({(*srv)->pid()}).empty());
}

// A port counts as reachable on 127.0.0.1 only once a listener there (or
// on a wildcard address) takes its connections: a listener on ::1 alone,
// what sshd opens first for a remote forward of "localhost", does not.
TEST(Harness, ListeningPortsOn127NeedAListenerThere) {
  const auto portOf = [](const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
  };
  const auto has = [](const std::vector<int>& ports, int port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  auto v6 = listenTcp("[::1]:0");
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  const int port = portOf((*v6)->addr().address);
  EXPECT_TRUE(has(listeningPorts({::getpid()}), port));
  EXPECT_FALSE(has(listeningPortsOn127({::getpid()}), port)) << "only ::1 listens on " << port;
  EXPECT_FALSE(dialTcp("127.0.0.1:" + std::to_string(port), 2s).ok());

  auto v4 = listenTcp("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  EXPECT_TRUE(has(listeningPortsOn127({::getpid()}), port));

  auto any = listenTcp("0.0.0.0:0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  EXPECT_TRUE(has(listeningPortsOn127({::getpid()}), portOf((*any)->addr().address)));
}

INSTANTIATE_TEST_SUITE_P(Harness, Servers, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// The /proc walk finds a process's whole tree, grandchildren included; a
// process counts as running until it has ended, also while it is a zombie
// nobody reaps.
TEST(Harness, ProcessTreeFromProc) {
  auto dir = TempDir::create("drel-harness");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  // The subshell forks the first sleep: a grandchild of sh.
  auto p = Process::spawn({"/bin/sh", "-c", "(sleep 30; true) & sleep 30; wait"}, dir->file("log"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::vector<pid_t> tree;
  for (int i = 0; i < 250 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    tree = descendantsOf((*p)->pid());
  }
  ASSERT_EQ(tree.size(), 3u) << "subshell, its sleep and the other sleep";
  EXPECT_EQ((*p)->descendants().size(), 3u);
  for (const pid_t pid : tree) EXPECT_TRUE(isRunning(pid)) << pid;
  EXPECT_TRUE(isRunning(::getpid()));
  int parents = 0;
  for (const pid_t pid : tree) {
    const auto below = descendantsOf(pid);
    if (below.empty()) continue;
    ++parents;
    ASSERT_EQ(below.size(), 1u);
    EXPECT_NE(std::find(tree.begin(), tree.end(), below[0]), tree.end());
  }
  EXPECT_EQ(parents, 1) << "only the subshell has a child";

  (*p)->kill();
  EXPECT_FALSE(isRunning((*p)->pid()));
  for (const pid_t pid : tree) {
    for (int i = 0; i < 100 && isRunning(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(isRunning(pid)) << pid;
  }
  EXPECT_TRUE(descendantsOf((*p)->pid()).empty());
}

TEST(Harness, RunEnforcesItsTimeLimit) {
  const auto start = Clock::now();
  auto r = run({"/bin/sleep", "10"}, {}, 100ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 3s);
  auto echo = run({"/bin/cat"}, "through stdin");
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->output, "through stdin");
  EXPECT_EQ(echo->exitStatus, 0);
}

// A child's extra variables win over the ones it would inherit, and only
// the named ones are replaced: a name that is a prefix of another is not.
TEST(Harness, ExtraEnvironmentReplacesInheritedVariables) {
  ASSERT_EQ(::setenv("DREL_HARNESS_PROBE", "inherited", 1), 0);
  ASSERT_EQ(::setenv("DREL_HARNESS_PROBE_LONG", "kept", 1), 0);
  auto r = run({"/usr/bin/env"}, {}, 5s, {"DREL_HARNESS_PROBE=given"});
  ::unsetenv("DREL_HARNESS_PROBE");
  ::unsetenv("DREL_HARNESS_PROBE_LONG");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->output.find("\nDREL_HARNESS_PROBE=given\n"), std::string::npos) << r->output;
  EXPECT_EQ(r->output.find("DREL_HARNESS_PROBE=inherited"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("DREL_HARNESS_PROBE_LONG=kept"), std::string::npos) << r->output;

  auto dir = TempDir::create("harness-env");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  ASSERT_EQ(::setenv("DREL_HARNESS_PROBE", "inherited", 1), 0);
  auto p = Process::spawn({"/usr/bin/env"}, dir->file("log"), {"DREL_HARNESS_PROBE=given"});
  ::unsetenv("DREL_HARNESS_PROBE");
  ASSERT_TRUE(p.ok()) << p.error().text();
  for (int i = 0; i < 500 && !(*p)->exited(); ++i) std::this_thread::sleep_for(10ms);
  const std::string log = readFile(dir->file("log"));
  EXPECT_NE(log.find("DREL_HARNESS_PROBE=given"), std::string::npos) << log;
  EXPECT_EQ(log.find("DREL_HARNESS_PROBE=inherited"), std::string::npos) << log;
}

// How a spawned process ended: its own exit status, 128 + the signal that
// ended it, or the SIGKILL of kill().
TEST(Harness, SpawnedProcessReportsHowItEnded) {
  struct Case {
    const char* script;
    bool killIt;
    int want;
  };
  const Case cases[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"kill -TERM $$", false, 128 + SIGTERM},
      {"sleep 5", true, 128 + SIGKILL},
  };
  auto dir = TempDir::create("harness-exit");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::spawn({"/bin/sh", "-c", c.script}, dir->file("log"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ((*p)->exitStatus(), -1);
    if (c.killIt) (*p)->kill();
    for (int i = 0; i < 500 && !(*p)->exited(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE((*p)->exited());
    EXPECT_EQ((*p)->exitStatus(), c.want);
  }
}

}  // namespace
}  // namespace drel::test
