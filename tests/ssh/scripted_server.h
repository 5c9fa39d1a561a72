#pragma once
// A small SSH server written for tests: one connection on 127.0.0.1, on a
// thread of its own. It speaks the real first key exchange
// (curve25519-sha256, an ed25519 host key made for it, the ciphers and MACs
// of its options), takes any password, and then hands the connection to
// the test's script, which plays what real servers will not: withholding
// its part of a re-key, flooding, waiting for the client's KEXINIT.
//
//   auto srv = ScriptedServer::start({.strictKex = false}, [](ServerConn& c) { ... });
//   ... our client against srv->address() with srv->clientConfig() ...
//   const ScriptedServer::Seen& seen = srv->join();

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ssh/buffer.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/ossl.h"
#include "sdk/ssh/packet.h"
#include "tests/support/net.h"

namespace drel::ssh::testing {

struct ScriptedServerOptions {
  // Whether our KEXINIT announces strict key exchange.
  bool strictKex = true;
  // Our KEXINIT goes out only once the client's has come (by default it
  // follows our identification at once).
  bool kexInitAfterClient = false;
  std::vector<std::string> ciphers{"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                                   "aes128-ctr"};
  std::vector<std::string> macs{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
};

// The server's side of the connection, after the client authenticated.
class ServerConn {
 public:
  explicit ServerConn(test::ConnPtr conn) : conn_(std::move(conn)) {}

  // Seals `count` copies of the message under the current keys and writes
  // them in one go.
  Error send(ByteView payload, int count = 1);
  // The next message from the client; errTimeout() after `wait`, errEOF()
  // once the client has closed the connection.
  Result<Bytes> next(Duration wait);
  // Reads (and drops) what the client sends until it closes the
  // connection; false when `wait` passed first.
  bool waitClosed(Duration wait);

 private:
  friend class ScriptedServer;

  test::ConnPtr conn_;
  PacketReader rd_;
  PacketWriter wr_;
  Buffer out_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ServerConn&)>;

  // Without a script the server waits (up to a minute) for the client to
  // close the connection.
  static std::unique_ptr<ScriptedServer> start(ScriptedServerOptions opts, Script script = {});
  // Closes the connection and waits for the server's thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string address() const { return listener_->addr().address; }
  // A client configuration that pins this server's host key.
  ClientConfig clientConfig() const;

  // What the server saw of the client.
  struct Seen {
    // Why the server gave up before its script ended; empty if it did not.
    std::string error;
    KexInitMsg clientKexInit;
    // From the client's identification line to its first KEXINIT.
    Duration kexInitDelay{};
    bool authenticated = false;
  };
  // Waits for the server's thread to end (the script, or the client's
  // close without one) and returns what it saw.
  const Seen& join();

 private:
  ScriptedServer() = default;
  void run(const ScriptedServerOptions& opts, const Script& script);
  Error handshake(ServerConn& c, const ScriptedServerOptions& opts);

  std::unique_ptr<test::Listener> listener_;
  Bytes hostKeyBlob_;
  PkeyPtr hostKey_;
  std::mutex mu_;
  test::ConnPtr conn_;
  Seen seen_;
  std::thread thread_;
};

}  // namespace drel::ssh::testing
