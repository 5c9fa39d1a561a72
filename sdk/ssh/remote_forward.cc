/*
 * Asks the peer to forward a port and hands out the connections that arrive for it.
 * listenForward() sends the request and registers a ForwardState with the Mux from the reply
 * callback. From then on offer() queues incoming opens in that state, and
 * ForwardListener::accept() takes them through next() and confirms them. Closing the listener or
 * losing the connection marks the state, which wakes waiting callers with an error.
 */
#include "sdk/ssh/remote_forward.h"

#include <charconv>

#include "sdk/base/net.h"
#include "sdk/base/text.h"
#include "sdk/ssh/mux.h"

namespace drel::ssh {

const Error& errForwardDenied() {
  static const Error e = Error::make("ssh: tcpip-forward request denied by peer");
  return e;
}

// A closed or dead forward is reported before a full queue. The limit is the number allowed to
// wait: with limit 2, a third open is refused while two are queued.
std::uint32_t ForwardState::offer(PendingOpen open, std::size_t limit) {
  if (closed_ || dead_) return msg::kAdministrativelyProhibited;
  if (queue_.size() >= limit) return msg::kResourceShortage;
  queue_.push_back(std::move(open));
  changed_.notifyAll();
  return 0;
}

// A notification wakes all waiters but one open satisfies only one of them, so each wakeup checks
// everything again. A cancelled waiter leaves without taking an open, which stays queued for the
// next caller.
Awaitable<Result<PendingOpen>> ForwardState::next() {
  for (;;) {
    if (closed_) co_return errConnClosed();
    if (dead_) co_return dead_;
    if (!queue_.empty()) {
      PendingOpen open = std::move(queue_.front());
      queue_.pop_front();
      co_return open;
    }
    co_await changed_.wait();
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

// Swapping the queue out hands each open to one caller for refusal; a second call gets an empty
// queue.
std::deque<PendingOpen> ForwardState::close() {
  closed_ = true;
  changed_.notifyAll();
  std::deque<PendingOpen> q;
  q.swap(queue_);
  return q;
}

void ForwardState::onConnectionEnd(const Error& err) {
  // The first error stays, and queued opens are discarded unanswered because the connection they
  // came on has ended.
  if (!dead_) dead_ = err;
  queue_.clear();
  changed_.notifyAll();
}

ForwardListener::ForwardListener(std::shared_ptr<Mux> mux, std::shared_ptr<ForwardState> state)
    : mux_(std::move(mux)), state_(std::move(state)) {}

ForwardListener::~ForwardListener() {
  close();
}

Awaitable<Result<Forwarded>> ForwardListener::accept() {
  // These copies live in the coroutine frame and keep both objects alive if the listener is
  // destroyed during the wait.
  auto mux = mux_;
  auto state = state_;
  auto open = co_await state->next();
  if (!open.ok()) co_return open.error();
  auto ch = mux->newChannel(/*forwarded=*/true);
  if (!ch.ok()) co_return ch.error();
  const auto& limits = mux->limits().channel;
  (*ch)->setPeer(open->sender, open->window, open->maxPacket);
  Bytes out;
  msg::encodeOpenConfirmation(out, open->sender, (*ch)->localId(), (*ch)->initialWindow(),
                              limits.maxPacket);
  if (Error e = mux->send(out)) co_return e;
  NetAddr remote{"tcp", joinHostPort(open->originAddress, std::to_string(open->originPort))};
  co_return Forwarded{std::move(*ch), addr(), std::move(remote)};
}

Error ForwardListener::close() {
  if (closed_) return errConnClosed();
  closed_ = true;
  auto queued = state_->close();
  mux_->removeForward(state_.get());
  // With the connection dead there is nobody to answer, but the forward has already been
  // unregistered above.
  if (mux_->dead()) return {};
  Bytes out;
  for (const auto& open : queued) {
    msg::encodeOpenFailure(out, open.sender, msg::kAdministrativelyProhibited, "forward cancelled");
    mux_->send(out);
  }
  // No reply wanted: nobody waits for it, and the forward is gone on our
  // side already.
  msg::encodeForwardRequest(out, "cancel-tcpip-forward", false, state_->address(), state_->port());
  mux_->send(out);
  return {};
}

NetAddr ForwardListener::addr() const {
  return {"tcp", joinHostPort(state_->address(), std::to_string(state_->port()))};
}

namespace {

// The whole string must be digits: "22x" fails the end check, "70000" the range check, and a
// number too big for 32 bits sets ec. Port 0 passes and lets the server choose.
Result<std::uint32_t> parsePort(std::string_view s) {
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port > 65535) {
    return Error::make(format("ssh: invalid port %q", {s}));
  }
  return port;
}

}  // namespace

Awaitable<Result<std::unique_ptr<ForwardListener>>> listenForward(std::shared_ptr<Mux> mux,
                                                                  std::string address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  auto port = parsePort(hp->second);
  if (!port.ok()) co_return port.error();
  auto state = std::make_shared<ForwardState>(mux->executor(), hp->first, *port);

  Bytes out;
  msg::encodeForwardRequest(out, "tcpip-forward", true, state->address(), *port);
  Error replyErr;
  // Registered as the reply is handed over, so that an open that follows
  // the reply finds the forward.
  const auto onReply = [&replyErr, state, mux](bool success, std::span<const std::uint8_t> data) {
    if (!success) return;
    // Only a request for port 0 is answered with a port. It must be set before addForward(),
    // because matches() compares incoming opens with it.
    if (state->port() == 0) {
      auto allocated = msg::decodeForwardPort(data);
      if (!allocated.ok() || *allocated == 0 || *allocated > 65535) {
        // The callback cannot return an error to the coroutine, so it leaves it in replyErr, which
        // is checked after the reply. The reference stays valid because ReplyQueue skips the
        // callback once its caller has gone.
        replyErr = protocolError("tcpip-forward reply without a valid port");
        return;
      }
      state->setPort(*allocated);
    }
    mux->addForward(state);
  };
  // Named: GCC 12 destroys a lambda temporary in a co_await's operand
  // twice.
  const std::function<Error()> send = [&] { return mux->send(out); };
  const ReplyQueue::OnReply answered = onReply;
  // The reply's data need not be kept, since onReply decodes it from the span during delivery.
  auto reply = co_await mux->globalReplies().call(send, false, answered);
  if (!reply.ok()) co_return reply.error();
  if (!reply->success) co_return errForwardDenied();
  if (replyErr) co_return replyErr;
  co_return std::make_unique<ForwardListener>(mux, state);
}

}  // namespace drel::ssh
