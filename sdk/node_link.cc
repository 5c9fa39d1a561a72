#include "sdk/node_link.h"

#include "sdk/base/net.h"
#include "sdk/base/text.h"
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/keys.h"

namespace drel {

const Error& errKeepaliveTimeout() {
  static const Error e = Error::make("drel: keepalive timeout");
  return e;
}

Awaitable<Result<std::unique_ptr<ssh::Transport>>> dial(const connectResponse& answer,
                                                        const TunnelTuning& tuning) {
  auto pinned = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::vector<std::string> pinnedTypes;
  for (const auto& hk : answer.HostKeys) {
    auto key = ssh::PublicKey::parseAuthorizedKey(hk.Key);
    if (!key.ok()) co_return errorf("drel: parse host key: %w", {key.error()});
    pinned->push_back(key->blob());
    pinnedTypes.push_back(key->type());
  }

  ssh::ClientConfig config;
  config.user = "drel";
  // The node presents the key we offer first among those it has.
  config.hostKeyAlgorithms = ssh::hostKeyAlgorithmsFor(pinnedTypes);
  // No copy of the password: the answer outlives the handshake.
  config.password = [&answer] { return answer.Token; };
  config.hostKeyCallback = [pinned](std::string_view dialed, const NetAddr&,
                                    const ssh::PublicKey& key) -> Error {
    for (const auto& blob : *pinned) {
      if (blob == key.blob()) return {};
    }
    return errorf("drel: host key verification failed for %s", {dialed});
  };
  if (tuning.sshConfig) tuning.sshConfig(config);

  auto sock = co_await dialTcp(answer.Address, tuning.nodeDialTimeout);
  if (!sock.ok()) co_return sock.error();

  // The handshake within its limit: the socket goes with an abandoned
  // handshake.
  auto t = co_await within(ssh::clientHandshake(std::move(*sock), answer.Address, config),
                           tuning.handshakeTimeout);
  if (!t.ok() && (t.error() == errTimeout() || t.error() == ErrCanceled())) {
    co_return errorf("ssh: handshake failed: %w", {t.error()});
  }
  co_return std::move(t);
}

Awaitable<void> keepAlive(ssh::Client& client, Duration interval, Duration window, Signal dead,
                          std::function<void(Error)> fail, TunnelFigures& figures) {
  for (;;) {
    const TimePoint start = Clock::now();
    auto waited = co_await (dead.wait() || sleepUntil(saturatingAdd(start, interval)));
    if (waited.index() == 0) co_return;
    // A reply that comes after the window is matched and dropped. A
    // connection that ends fails the request at once.
    const TimePoint sent = Clock::now();
    auto reply = co_await within(client.sendRequest(std::string(kKeepAliveRequest)),
                                 saturatingAdd(start, window));
    if (dead.isSet()) co_return;
    if (!reply.ok()) {
      fail(reply.error() == errTimeout() ? errKeepaliveTimeout() : reply.error());
      co_return;
    }
    figures.keepAlive(Clock::now() - sent);
  }
}

}  // namespace drel
