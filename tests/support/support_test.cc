// The harness itself: the servers it starts let the test user in with the
// run's password and no other, present the host keys it reports, run the
// forced command, and are gone once stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "sdk/base/socket.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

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

INSTANTIATE_TEST_SUITE_P(Harness, Servers, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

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

}  // namespace
}  // namespace drel::test
