/*
 * Connects the library's client to a test server and checks the resulting transport. dialServer()
 * opens the socket and passes it to handshakeWithin(), which holds the address and configuration
 * by value, so both last as long as the handshake that uses them. roundTrip() then proves the link
 * with one request that demands a reply.
 */
#include "tests/ssh/ssh_fixture.h"

#include "sdk/base/text.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh::testing {

// Lines that do not parse are skipped; if none parses, every key is refused.
HostKeyCallback pinned(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& l : lines) {
    auto k = PublicKey::parseAuthorizedKey(l);
    if (k.ok()) blobs.push_back(k->blob());
  }
  return [blobs](std::string_view dialed, const NetAddr&, const PublicKey& key) -> Error {
    for (const auto& b : blobs) {
      if (b == key.blob()) return {};
    }
    return Error::make(format("test: host key not pinned for %s", {dialed}));
  };
}

ClientConfig configFor(const test::TestServer& srv) {
  ClientConfig cfg;
  cfg.user = srv.user();
  cfg.password = [pw = srv.password()] { return pw; };
  cfg.hostKeyCallback = pinned(srv.hostKeys());
  return cfg;
}

Awaitable<Result<std::unique_ptr<Transport>>> handshakeWithin(Socket socket, std::string dialed,
                                                              ClientConfig cfg, Duration limit) {
  // Named before it is awaited: GCC 12 destroys temporaries among the
  // arguments of a coroutine called in a co_await's operand twice.
  auto handshake = clientHandshake(std::move(socket), dialed, cfg);
  // Whichever finishes first cancels the other: index 0 is the handshake, failed or not, and 1 the
  // timer.
  auto r = co_await (std::move(handshake) || sleepFor(limit));
  if (r.index() == 1) co_return errorf("ssh: handshake failed: %w", {errTimeout()});
  co_return std::move(std::get<0>(r));
}

Awaitable<Result<std::unique_ptr<Transport>>> dialServer(std::string address, ClientConfig cfg,
                                                         Duration limit) {
  // Connecting has its own 5 seconds outside `limit`, so with a limit of 10 s the whole call may
  // take about 15.
  auto sock = co_await dialTcp(address, 5s);
  if (!sock.ok()) co_return sock.error();
  auto handshake = handshakeWithin(std::move(*sock), std::move(address), std::move(cfg), limit);
  co_return co_await std::move(handshake);
}

std::vector<std::uint8_t> keepaliveRequest() {
  Bytes msg;
  WireWriter w(msg);
  w.byte(80);
  w.string("keepalive@openssh.com");
  // Asks for a reply, which a server owes even for a request name it does not know.
  w.boolean(true);
  return msg;
}

Awaitable<Result<int>> roundTrip(Transport& t) {
  if (Error e = t.send(keepaliveRequest())) co_return e;
  // OpenSSH announces its host keys with a global request of its own.
  for (int i = 0; i < 16; ++i) {
    auto in = co_await t.readMessage();
    if (!in.ok()) co_return in.error();
    // The first message of another type ends the wait, whatever it is; the caller judges the
    // number.
    if ((*in)[0] != 80) co_return static_cast<int>((*in)[0]);
  }
  co_return Error::make("test: no reply to the global request");
}

}  // namespace drel::ssh::testing
