// The SSH connection to the edge node: dialling with pinned host keys, and
// the keepalive that notices a lost or silent node.

#include "sdk/base/socket.h"
#include "sdk/base/task.h"
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/keys.h"
#include "sdk/tunnel_internal.h"

namespace drel {

const Error& errKeepaliveTimeout() {
  static const Error e = Error::make("drel: keepalive timeout");
  return e;
}

Result<std::unique_ptr<ssh::Transport>> dial(const Scope& scope, const connectResponse& answer,
                                             const TunnelTuning& tuning) {
  auto pinned = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::vector<std::string> pinnedTypes;
  for (const auto& hk : answer.HostKeys) {
    auto key = ssh::PublicKey::parseAuthorizedKey(hk.Key);
    if (!key.ok()) return errorf("drel: parse host key: %w", {key.error()});
    pinned->push_back(key->blob());
    pinnedTypes.push_back(key->type());
  }

  ssh::ClientConfig config;
  config.user = "drel";
  // The node presents the key we offer first among those it has.
  config.hostKeyAlgorithms = ssh::hostKeyAlgorithmsFor(pinnedTypes);
  config.password = [token = answer.Token] { return token; };
  config.hostKeyCallback = [pinned](std::string_view dialed, const NetAddr&,
                                    const ssh::PublicKey& key) -> Error {
    for (const auto& blob : *pinned) {
      if (blob == key.blob()) return {};
    }
    return errorf("drel: host key verification failed for %s", {dialed});
  };
  if (tuning.sshConfig) tuning.sshConfig(config);

  auto conn = dialTcp(answer.Address, tuning.nodeDialTimeout, &scope);
  if (!conn.ok()) return conn.error();
  ConnPtr c = *conn;
  Watch watch = afterEnd(scope, [c] { c->close(); });
  c->setDeadline(Clock::now() +
                 std::chrono::duration_cast<Clock::duration>(tuning.handshakeTimeout));
  auto transport = ssh::clientHandshake(c, answer.Address, config);
  if (!transport.ok()) {
    c->close();
    watch.stop();
    return transport.error();
  }
  c->setDeadline(std::nullopt);
  watch.stop();
  return std::move(*transport);
}

void keepAlive(std::shared_ptr<ssh::Client> client, Duration interval, Duration window, Signal dead,
               std::function<void(Error)> fail) {
  const auto toClock = [](Duration d) { return std::chrono::duration_cast<Clock::duration>(d); };
  // One prober sends the requests and waits for their replies, so that a
  // probe needs no task of its own: when the system runs short of threads,
  // a healthy tunnel stays up. A probe that hangs (a node that stopped
  // reading) keeps the prober busy; the window below notices.
  Queue<bool> probe(1);
  Queue<Error> result(1);
  if (!go([client, dead, probe, result] {
        for (;;) {
          std::optional<bool> asked;
          if (select(onClosed(dead), onRecv(probe, asked)) == 0 || !asked) return;
          auto r = client->sendRequest(kKeepAliveRequest);
          Error e = r.ok() ? Error{} : r.error();
          result.trySend(e);
        }
      })) {
    fail(errNoTask());
    return;
  }
  // Ends the prober with the keepalive, also when `dead` never closes.
  struct Stop {
    Queue<bool> q;
    ~Stop() { q.close(); }
  } stop{probe};
  for (;;) {
    const TimePoint start = Clock::now();
    if (select(onClosed(dead), onTime(start + toClock(interval))) == 0) return;

    // The prober is idle here: every earlier probe has come back.
    bool ask = true;
    probe.trySend(ask);
    std::optional<Error> got;
    switch (select(onClosed(dead), onTime(start + toClock(window)), onRecv(result, got))) {
      case 0:
        return;
      case 1:
        fail(errKeepaliveTimeout());
        return;
      default:
        if (*got) {
          fail(*got);
          return;
        }
    }
  }
}

}  // namespace drel
