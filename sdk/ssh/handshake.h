#pragma once
// The client side of the SSH handshake: version exchange, key exchange,
// host-key check and password authentication, all over one open stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

// Called with the address string that was dialled, the peer's network
// address and the server's host key. An error aborts the handshake.
using HostKeyCallback =
    std::function<Error(std::string_view dialed, const NetAddr& remote, const PublicKey& key)>;

struct ClientConfig {
  std::string user;
  // The one authentication method: "password", with this value. Never
  // shown in any error text.
  std::function<std::string()> password;
  HostKeyCallback hostKeyCallback;

  // Algorithm lists in order of preference; empty means the component's
  // defaults (fastest first). Tests narrow them to force one algorithm.
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> hostKeyAlgorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;

  // The client re-keys after this much traffic in either direction or this
  // much time, whichever comes first.
  std::uint64_t rekeyBytes = std::uint64_t{1} << 30;
  std::chrono::nanoseconds rekeyInterval = std::chrono::hours(1);
};

// Runs the handshake on `stream`. Every byte goes over the stream, so the
// stream's deadline bounds the handshake and closing the stream aborts it.
// No task is left running: the caller starts reading afterwards. Errors
// read "ssh: handshake failed: " and the cause, which stays reachable.
Result<std::unique_ptr<Transport>> clientHandshake(ConnPtr stream, std::string_view dialed,
                                                   const ClientConfig& config);

}  // namespace drel::ssh
