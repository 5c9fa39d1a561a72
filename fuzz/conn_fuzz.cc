// The connection layer's state machine driven by a sequence of steps: the
// input plays the server (any connection-layer message, as an unprotected
// packet) and the client's user (listen, accept, open a session, run a
// command, write, read, close, send global requests), interleaved as it
// likes. Channels, windows, requests and forwards meet every order of
// events; at the end the connection is closed and everything must end.

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sdk/ssh/buffer.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/command.h"
#include "sdk/ssh/msg.h"
#include "sdk/ssh/packet.h"
#include "sdk/ssh/transport.h"

namespace {

using namespace drel;
using namespace drel::ssh;
using drel::fuzz::Input;

// What the client's user holds.
struct User {
  std::vector<std::unique_ptr<ForwardListener>> listeners;
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<std::uint8_t> readBuf = std::vector<std::uint8_t>(4096);
};

Awaitable<void> listen(Client& c, User& u) {
  auto l = co_await c.listenTcp("127.0.0.1:0");
  if (l.ok()) u.listeners.push_back(std::move(*l));
}

Awaitable<void> accept(ForwardListener& l, User& u) {
  auto f = co_await l.accept();
  if (f.ok()) u.channels.push_back(std::move(f->channel));
}

Awaitable<void> session(Client& c, User& u, bool exec) {
  auto ch = co_await c.openSession();
  if (!ch.ok()) co_return;
  u.channels.push_back(*ch);
  if (exec) (void)co_await startCommand(**ch, "events");
}

Awaitable<void> write(std::shared_ptr<Channel> ch, std::vector<std::uint8_t> data) {
  (void)co_await ch->write(data);
}

Awaitable<void> read(std::shared_ptr<Channel> ch, User& u) {
  (void)co_await ch->read(u.readBuf);
}

Awaitable<void> request(Client& c) {
  (void)co_await c.sendRequest("keepalive@openssh.com");
}

template <class T>
T pickFrom(std::vector<T>& v, std::uint8_t b) {
  return v[b % v.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  asio::io_context io;
  auto [sock, peer] = fuzz::socketPair(io.get_executor());
  MuxLimits limits;
  limits.maxPendingOpens = 8;
  limits.maxChannels = 16;
  limits.channel.window = 64 * 1024;
  auto client = std::make_unique<Client>(Transport::withoutHandshake(std::move(sock)), limits);
  User user;
  auto spawn = [&](Awaitable<void> a) {
    asio::co_spawn(io, std::move(a), [](std::exception_ptr) {});
  };
  spawn([](Client& c) -> Awaitable<void> { (void)co_await c.run(); }(*client));

  PacketWriter w;
  Buffer out;
  for (int step = 0; step < 256 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    switch (op % 10) {
      case 0:
      case 1:
      case 2: {
        // The server sends a message: a connection-layer number and a body.
        std::vector<std::uint8_t> m = in.bytes(in.byte());
        m.insert(m.begin(), static_cast<std::uint8_t>(80 + in.byte() % 21));
        out.clear();
        if (w.append(out, m)) break;
        fuzz::writeAll(peer, out.view());
        break;
      }
      case 3:
        spawn(listen(*client, user));
        break;
      case 4:
        if (!user.listeners.empty()) {
          spawn(accept(*user.listeners[in.byte() % user.listeners.size()], user));
        }
        break;
      case 5:
        spawn(session(*client, user, op & 0x10));
        break;
      case 6:
        if (!user.channels.empty()) {
          spawn(write(pickFrom(user.channels, in.byte()), in.bytes(in.byte() * 64)));
        }
        break;
      case 7:
        if (!user.channels.empty()) spawn(read(pickFrom(user.channels, in.byte()), user));
        break;
      case 8:
        if (!user.channels.empty()) {
          const auto ch = pickFrom(user.channels, in.byte());
          if (op & 0x10) {
            ch->close();
          } else {
            (void)ch->sendEof();
          }
        }
        break;
      default:
        spawn(request(*client));
        break;
    }
    fuzz::runDraining(io, peer, 4);
  }

  // The end: whatever waits ends with the connection, and then nothing is
  // left to run.
  client->close();
  if (!fuzz::runDraining(io, peer, 1000)) __builtin_trap();
  user.listeners.clear();
  user.channels.clear();
  client.reset();
  ::close(peer);
  return 0;
}
