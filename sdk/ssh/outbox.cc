#include "sdk/ssh/outbox.h"

namespace drel::ssh {

namespace {

// A batch buffer that grew beyond this is given back after its write: a
// batch is larger than a fast link's only when many other messages were
// sent while the previous one was written.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// Writes all of [data, data + size) with as few system calls as the
// socket allows. asio::async_write hands the socket at most 64 KiB a call;
// a batch is often several times that.
Awaitable<asio::error_code> writeAll(Socket& socket, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto [ec, n] =
        co_await socket.async_write_some(asio::buffer(data + done, size - done), asTuple);
    if (ec) co_return ec;
    done += n;
  }
  co_return asio::error_code{};
}

}  // namespace

Outbox::Outbox(Socket& socket, const Executor& ex)
    : socket_(socket), queue_(socket.native_handle()), wake_(ex), room_(ex) {}

Error Outbox::queue(ByteView head, ByteView body) {
  if (closed_) return errConnClosed();
  if (Error e = wr_.append(filling_, head, body)) return e;
  if (idle_) wake_.notifyAll();
  return {};
}

std::span<std::uint8_t> Outbox::open(std::size_t maxPayload) {
  return wr_.open(filling_, {}, maxPayload);
}

Error Outbox::seal(std::size_t payloadSize) {
  if (Error e = wr_.seal(filling_, payloadSize)) return e;
  if (idle_) wake_.notifyAll();
  return {};
}

void Outbox::drop() {
  wr_.drop(filling_);
}

Error Outbox::writeError(const asio::error_code& ec) const {
  if (closed_ || ec == asio::error::operation_aborted) return errConnClosed();
  return Error::make("write " + localAddrOf(socket_).network + " " + localAddrOf(socket_).address +
                     "->" + remoteAddrOf(socket_).address + ": " + sysText(ec.value()));
}

Awaitable<Error> Outbox::run() {
  running_ = true;
  for (;;) {
    if (closed_) co_return errConnClosed();
    if (source_) {
      queue_.update(Clock::now());
      pulling_ = true;
      source_();
      pulling_ = false;
    }
    if (filling_.empty()) {
      idle_ = true;
      co_await wake_.wait();
      idle_ = false;
      continue;
    }
    std::swap(filling_, writing_);
    const asio::error_code ec = co_await writeAll(socket_, writing_.data(), writing_.size());
    if (ec) {
      Error e = writeError(ec);
      close();
      co_return e;
    }
    if (writing_.capacity() > kKeptCapacity) {
      writing_.release();
    } else {
      writing_.clear();
    }
    room_.notifyAll();
  }
}

Awaitable<Error> Outbox::flush() {
  while (!filling_.empty()) {
    if (closed_) co_return errConnClosed();
    std::swap(filling_, writing_);
    const asio::error_code ec = co_await writeAll(socket_, writing_.data(), writing_.size());
    writing_.clear();
    if (ec) co_return writeError(ec);
  }
  co_return Error{};
}

void Outbox::close() {
  if (closed_) return;
  closed_ = true;
  wake_.notifyAll();
  room_.notifyAll();
}

}  // namespace drel::ssh
