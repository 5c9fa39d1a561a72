#include "sdk/ssh/handshake.h"

#include "sdk/base/text.h"
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/auth.h"
#include "sdk/ssh/transport_impl.h"

namespace drel::ssh {

Result<std::unique_ptr<Transport>> clientHandshake(ConnPtr stream, std::string_view dialed,
                                                   const ClientConfig& config) {
  auto failed = [&](const Error& cause) -> Error {
    if (stream) stream->close();
    return errorf("ssh: handshake failed: %w", {cause});
  };
  if (!stream) return failed(Error::make("ssh: no stream"));
  // Every server must be checked: there is no way to skip it.
  if (!config.hostKeyCallback) return failed(Error::make("ssh: no host key check configured"));
  auto lists =
      chooseAlgorithms(config.kexAlgorithms, config.hostKeyAlgorithms, config.ciphers, config.macs);
  if (!lists.ok()) return failed(lists.error());

  auto t = std::make_unique<TransportImpl>(stream, config, std::move(*lists));
  if (Error e = t->handshake(dialed, config.hostKeyCallback)) return failed(e);
  if (Error e = authenticatePassword(*t, config.user, config.password)) return failed(e);
  t->setStage(Stage::connected);
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace drel::ssh
