#pragma once
// SSH servers for tests, on 127.0.0.1 with a free port: OpenSSH's sshd and
// dropbear, with host keys generated for the test run, password login for
// the test user, and an optional forced command (a script the test
// provides, the node's "events" command).
//
//   drel::test::SshdOptions opts;
//   opts.hostKeyTypes = {"ed25519", "rsa"};
//   auto sshd = drel::test::Sshd::start(opts);
//   ASSERT_TRUE(sshd.ok()) << sshd.error().text();
//   (*sshd)->address();     // "127.0.0.1:PORT"
//   (*sshd)->hostKeys();    // authorized-keys lines
//   (*sshd)->password();
//
// Needs root (it creates the user "drel"); a test without it fails. The
// server is killed and reaped, and its directory removed, when the object
// goes away, also when the test fails.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <drel/error.h>
#include "tests/support/hostkeys.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

// Host-key types, as the options name them.
inline constexpr const char* kHostKeyTypes[] = {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521",
                                                "rsa"};

class TestServer {
 public:
  virtual ~TestServer() = default;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // The host public keys as authorized-keys lines, in the order of the
  // options' hostKeyTypes.
  const std::vector<std::string>& hostKeys() const { return hostKeys_; }
  // The line for one type ("ed25519", "rsa", ...); empty when not loaded.
  std::string hostKey(std::string_view type) const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // What the server wrote to stderr so far.
  std::string log() const;
  // The forced command's path; empty when none was given.
  const std::string& forceCommandPath() const { return forceCommand_; }

  pid_t pid() const { return proc_->pid(); }
  // Signals the listening server process (SIGSTOP, SIGCONT, SIGKILL, ...).
  Error signal(int sig) { return proc_->signal(sig); }
  // The per-connection processes the server forked.
  std::vector<pid_t> sessionPids() const { return proc_->descendants(); }
  // Signals every per-connection process; fails when there is none.
  Error signalSessions(int sig) { return proc_->signalDescendants(sig); }
  // Kills the server and everything it forked. Idempotent.
  void stop() { proc_->kill(); }

 protected:
  // Test user, directory, forced-command script and the host keys of
  // `keyTypes` in `tool`'s format; returns the key files' paths.
  Result<std::vector<std::string>> prepare(const std::string& script, const char* prefix,
                                           KeyTool tool, const std::vector<std::string>& keyTypes);
  // Starts the server on a free port until it answers: `command` gives its
  // command line once port_ is chosen. Another free port is tried when the
  // port was taken meanwhile. `name` starts the errors.
  using CommandFor = std::function<Result<std::vector<std::string>>()>;
  Error launch(const std::string& name, const CommandFor& command);

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::vector<std::string> types_;
  std::vector<std::string> hostKeys_;
  std::string user_;
  std::string password_;
  std::string forceCommand_;
};

struct SshdOptions {
  // Host keys to load, from kHostKeyTypes, in this order.
  std::vector<std::string> hostKeyTypes{"ed25519"};
  // sshd_config values; empty leaves sshd's default.
  std::string hostKeyAlgorithms;
  std::string ciphers;
  std::string kexAlgorithms;
  std::string macs;
  std::string rekeyLimit;  // e.g. "1M" or "1M 2s"
  std::string allowTcpForwarding = "remote";
  // Where clients may ask for remote forwards ("none" refuses every one).
  std::string permitListen = "any";
  // Whether a client may ask for a terminal (ssh -t).
  bool permitTTY = false;
  // The body of the forced command script ("#!/bin/sh\n..."); empty: none.
  std::string forceCommandScript;
  // Further sshd_config lines.
  std::vector<std::string> extraConfig;
};

class Sshd : public TestServer {
 public:
  static Result<std::unique_ptr<Sshd>> start(const SshdOptions& opts = {});
  // The generated sshd_config.
  std::string config() const;
};

struct DropbearOptions {
  std::vector<std::string> hostKeyTypes{"ed25519"};
  std::string forceCommandScript;
  // Further command-line arguments.
  std::vector<std::string> extraArgs;
};

class Dropbear : public TestServer {
 public:
  static Result<std::unique_ptr<Dropbear>> start(const DropbearOptions& opts = {});
};

}  // namespace drel::test
