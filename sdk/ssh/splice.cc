#include "sdk/ssh/splice.h"

#include "sdk/ssh/counters.h"
#include "sdk/ssh/transport.h"

namespace drel::ssh {

namespace {

// The most we read from the socket into one packet.
constexpr std::size_t kChunk = 32 * 1024;

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Peer to socket: what the sink left in the channel, as the socket takes it.
Awaitable<void> toSocket(Channel& ch, Socket& sock, const bool& sinkFailed) {
  for (;;) {
    if (sinkFailed) co_return;
    const ByteView pending = ch.buffered();
    if (!pending.empty()) {
      asio::error_code ec;
      const std::size_t n = sock.write_some(asio::buffer(pending.data(), pending.size()), ec);
      if (wouldBlock(ec)) {
        auto [wait] = co_await sock.async_wait(Socket::wait_write, asTuple);
        if (wait) co_return;
        continue;
      }
      if (ec) co_return;
      ch.consume(n);
      bump(ch.counters().bytesIn, n);
      continue;
    }
    if (ch.inputEnded()) co_return;
    co_await ch.changed().wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

// Socket to peer: read straight into the packet being built.
Awaitable<void> fromSocket(Channel& ch, Socket& sock) {
  Transport& t = ch.transport();
  for (;;) {
    if (ch.sendEnded() || t.closed()) co_return;
    if (!ch.canSend()) {
      if (!ch.remoteWindowOpen()) {
        co_await ch.changed().wait();
      } else {
        co_await t.dataRoom().wait();
      }
      if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }
    auto room = ch.openData(kChunk);
    asio::error_code ec;
    const std::size_t n = sock.read_some(asio::buffer(room.data(), room.size()), ec);
    if (wouldBlock(ec)) {
      ch.dropData();
      auto [wait] = co_await sock.async_wait(Socket::wait_read, asTuple);
      if (wait) co_return;
      continue;
    }
    if (ec) {
      // The end of the stream, or a failure: this direction is over. The
      // end goes out as EOF at once, behind the last data, so that the
      // public side learns of it without waiting for the closes.
      ch.dropData();
      if (ec == asio::error::eof) ch.sendEof();
      co_return;
    }
    if (Error e = ch.sealData(n)) co_return;
    bump(ch.counters().bytesOut, n);
  }
}

}  // namespace

Awaitable<void> splice(Channel& ch, Socket& sock) {
  asio::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  bool sinkFailed = false;
  ch.setSink([&sock, &sinkFailed, &ch](ByteView d) -> std::size_t {
    asio::error_code e;
    const std::size_t n = sock.write_some(asio::buffer(d.data(), d.size()), e);
    if (wouldBlock(e)) return 0;
    if (e) {
      // The socket is gone: what comes is dropped, and the splice ends.
      sinkFailed = true;
      ch.changed().notifyAll();
      return d.size();
    }
    bump(ch.counters().bytesIn, n);
    return n;
  });
  struct Unsink {
    Channel& ch;
    ~Unsink() { ch.setSink(nullptr); }
  } unsink{ch};
  co_await (toSocket(ch, sock, sinkFailed) || fromSocket(ch, sock));
}

}  // namespace drel::ssh
