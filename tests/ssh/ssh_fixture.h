#pragma once
// Helpers for tests that run our SSH client against the harness servers.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/socket.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/transport_impl.h"
#include "tests/support/servers.h"

namespace drel::ssh::testing {

// The pinned-key check: the offered key's blob must equal one of these
// authorized-keys lines' blobs.
HostKeyCallback pinned(const std::vector<std::string>& lines);

// User, password and a pinned check of the server's own keys.
ClientConfig configFor(const test::TestServer& srv);

// Dials the server and runs the handshake under a deadline.
Result<std::unique_ptr<Transport>> dialServer(const test::TestServer& srv, const ClientConfig& cfg,
                                              Duration deadline = std::chrono::seconds(10));

// The handshake done step by step, as clientHandshake does it, with strict
// key exchange offered or not.
Result<std::unique_ptr<TransportImpl>> dialWithoutStrictKex(const test::TestServer& srv,
                                                            const ClientConfig& cfg);

// Key exchanges a transport has completed.
std::uint64_t kexCount(const Transport& t);

// Closes the transport when a test runs past `limit`, which ends every
// read and write waiting on it, so no test can hang; the expiry counts as
// a test failure.
class Watchdog {
 public:
  Watchdog(Transport& t, Duration limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  Signal done_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A global request ("keepalive@openssh.com", want-reply) through the
// transport; returns the reply's message number (81 or 82), skipping
// nothing else.
Result<int> roundTrip(Transport& t);

// The global request message.
std::vector<std::uint8_t> keepaliveRequest();

}  // namespace drel::ssh::testing
