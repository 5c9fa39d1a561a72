#pragma once
// The client side of the SSH handshake: version exchange, key exchange,
// host-key check and password authentication, all over one connected
// socket, on the caller's executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/conn.h"
#include "sdk/base/net.h"
#include "sdk/ssh/keys.h"

namespace drel::ssh {

class Transport;

// Called with the address string that was dialled, the peer's network
// address and the server's host key. An error aborts the handshake.
using HostKeyCallback =
    std::function<Error(std::string_view dialed, const NetAddr& remote, const PublicKey& key)>;

// The re-key and key exchange limits of a configuration that sets none.
inline constexpr std::uint64_t kDefaultRekeyBytes = std::uint64_t{1} << 30;
inline constexpr std::chrono::nanoseconds kDefaultRekeyInterval = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kDefaultKexTimeout = std::chrono::minutes(1);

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
  // much time, whichever comes first; zero stands for the default.
  std::uint64_t rekeyBytes = kDefaultRekeyBytes;
  std::chrono::nanoseconds rekeyInterval = kDefaultRekeyInterval;
  // A key exchange (a re-key included) that has not ended this long after
  // it began fails the connection; zero stands for the default.
  std::chrono::nanoseconds kexTimeout = kDefaultKexTimeout;
  // Whether the first KEXINIT announces strict key exchange (tests turn it
  // off to reach the path without it).
  bool offerStrictKex = true;
};

// The algorithms in use in each direction, for tests and diagnostics.
struct Algorithms {
  std::string kex;
  std::string hostKey;
  std::string cipherClientToServer;
  std::string cipherServerToClient;
  std::string macClientToServer;  // empty for AEAD ciphers
  std::string macServerToClient;
  bool strictKex = false;
};

// Runs the handshake on `socket`. Closing the socket aborts it; the caller
// bounds it in time. Errors read "ssh: handshake failed: " and the cause,
// which stays reachable; the socket is closed then.
Awaitable<Result<std::unique_ptr<Transport>>> clientHandshake(Socket socket,
                                                              std::string_view dialed,
                                                              const ClientConfig& config);

}  // namespace drel::ssh
