/*
 * Turns a connected socket into an authenticated SSH transport. The algorithm lists are settled
 * before the transport exists, and the password step runs only after handshake(), which gets the
 * host-key callback, has succeeded. Any failure ends the sequence and is returned with its cause
 * wrapped.
 */
#include "sdk/ssh/handshake.h"

#include "sdk/base/text.h"
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/auth.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

Awaitable<Result<std::unique_ptr<Transport>>> clientHandshake(Socket socket,
                                                              std::string_view dialed,
                                                              const ClientConfig& config) {
  auto failed = [](const Error& cause) { return errorf("ssh: handshake failed: %w", {cause}); };
  // Every server must be checked: there is no way to skip it.
  if (!config.hostKeyCallback) co_return failed(Error::make("ssh: no host key check configured"));
  auto lists =
      chooseAlgorithms(config.kexAlgorithms, config.hostKeyAlgorithms, config.ciphers, config.macs);
  if (!lists.ok()) co_return failed(lists.error());

  auto t = std::make_unique<Transport>(std::move(socket), config, std::move(*lists));
  if (Error e = co_await t->handshake(dialed, config.hostKeyCallback)) co_return failed(e);
  if (Error e = co_await authenticatePassword(*t, config.user, config.password)) {
    // The transport is closed with the bare cause; the caller gets it wrapped.
    t->close(e);
    co_return failed(e);
  }
  t->setStage(Stage::connected);
  co_return std::move(t);
}

}  // namespace drel::ssh
