#include "sdk/ssh/splice.h"

#include "sdk/ssh/counters.h"

namespace drel::ssh {

namespace {

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What the two directions of one splice share. Each direction's own state
// is the channel's; the socket's is what the callbacks met.
struct Splice {
  Channel& ch;
  Socket& sock;
  bool socketEnded = false;  // its end of stream was read: our EOF is due
  bool aborted = false;      // a failure either way, or a CLOSE: both end

  // Ends both directions at once.
  void abort() {
    if (aborted) return;
    aborted = true;
    asio::error_code ec;
    sock.cancel(ec);
    ch.changed().notifyAll();
  }
};

// Peer to socket: what the sink left in the channel, as the socket takes
// it; then the end of stream for the socket.
Awaitable<void> toSocket(Splice& s) {
  Channel& ch = s.ch;
  for (;;) {
    if (s.aborted) co_return;
    const ByteView pending = ch.buffered();
    if (!pending.empty()) {
      asio::error_code ec;
      const std::size_t n = s.sock.write_some(asio::buffer(pending.data(), pending.size()), ec);
      if (wouldBlock(ec)) {
        auto [wait] = co_await s.sock.async_wait(Socket::wait_write, asTuple);
        if (wait) s.abort();
        continue;
      }
      if (ec) {
        s.abort();
        co_return;
      }
      ch.consume(n);
      bump(ch.counters().bytesIn, n);
      continue;
    }
    if (ch.inputEnded()) break;
    co_await ch.changed().wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
  // Everything the peer sent has been written. The peer's EOF: the service
  // reads the end of its stream, and its answer still goes back until our
  // own EOF has gone. A CLOSE (now or meanwhile), our own close or the
  // connection's end ends both directions.
  if (ch.peerHalfClosed()) {
    asio::error_code ec;
    s.sock.shutdown(Socket::shutdown_send, ec);
  }
  while (!s.aborted && !ch.eofSent()) {
    if (!ch.peerHalfClosed()) {
      s.abort();
      co_return;
    }
    co_await ch.changed().wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

// Socket to peer: waits until the socket is readable, then lets the
// channel's turns read it (the source below) until it runs dry.
Awaitable<void> fromSocket(Splice& s) {
  Channel& ch = s.ch;
  // Data may be there already.
  ch.setReady(true);
  for (;;) {
    if (s.aborted) co_return;
    if (s.socketEnded) {
      // The end goes out as EOF behind the last data, which was sealed
      // before it; the public side learns of it at once.
      ch.sendEof();
      co_return;
    }
    // Nothing can be sent any more: the other direction ends the splice.
    if (ch.sendEnded()) co_return;
    if (ch.ready()) {
      co_await ch.changed().wait();
      if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }
    auto [ec] = co_await s.sock.async_wait(Socket::wait_read, asTuple);
    if (ec) {
      s.abort();
      co_return;
    }
    ch.setReady(true);
  }
}

}  // namespace

Awaitable<void> splice(Channel& ch, Socket& sock) {
  asio::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  Splice s{ch, sock};
  ch.setSink([&s](ByteView d) -> std::size_t {
    asio::error_code e;
    const std::size_t n = s.sock.write_some(asio::buffer(d.data(), d.size()), e);
    if (wouldBlock(e)) return 0;
    if (e) {
      // The socket is gone: what comes is dropped, and the splice ends.
      s.abort();
      return d.size();
    }
    bump(s.ch.counters().bytesIn, n);
    return n;
  });
  ch.setSource([&s](std::span<std::uint8_t> room) -> std::size_t {
    asio::error_code e;
    const std::size_t n = s.sock.read_some(asio::buffer(room.data(), room.size()), e);
    if (!e && n > 0) {
      bump(s.ch.counters().bytesOut, n);
      return n;
    }
    // Dry, ended or failed: out of the round until the loop above has
    // looked.
    s.ch.setReady(false);
    if (!e || e == asio::error::eof) {
      s.socketEnded = true;
      s.ch.changed().notifyAll();
    } else if (!wouldBlock(e)) {
      s.abort();
    } else {
      s.ch.changed().notifyAll();
    }
    return 0;
  });
  struct Detach {
    Channel& ch;
    ~Detach() {
      ch.setSink(nullptr);
      ch.setSource(nullptr);
      ch.setReady(false);
    }
  } detach{ch};
  co_await (toSocket(s) && fromSocket(s));
}

}  // namespace drel::ssh
