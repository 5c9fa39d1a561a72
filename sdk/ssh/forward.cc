/*
 * Passes connections that the peer opens on a remote forward to threads that wait in accept().
 * ForwardState is the meeting point: offer() queues an open under the mutex, next() waits for one,
 * and close() or onConnectionEnd() ends the wait for good. The listener turns a taken open into a
 * confirmed channel wrapped in a ChannelConn. listenForward() asks the server first and registers
 * the state only when the reply is good.
 */
#include "sdk/ssh/forward.h"

#include <charconv>

#include "sdk/base/socket.h"
#include "sdk/base/text.h"
#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/connection.h"

namespace drel::ssh {

std::uint32_t ForwardState::offer(PendingOpen open, std::size_t limit) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || dead_) return msg::kAdministrativelyProhibited;
  if (queue_.size() >= limit) return msg::kResourceShortage;
  queue_.push_back(std::move(open));
  cv_.notify_one();
  return 0;
}

Result<PendingOpen> ForwardState::next() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || dead_ || !queue_.empty(); });
  // Both ends are tested before the queue, so a waiter never takes an open after close() or the
  // connection's end; when both happened, the local close decides the error.
  if (closed_) return errConnClosed();
  if (dead_) return dead_;
  PendingOpen open = std::move(queue_.front());
  queue_.pop_front();
  return open;
}

std::deque<PendingOpen> ForwardState::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
  // Swapping the queue out lets the caller send the refusals without holding mu_, and makes a
  // second call return nothing.
  std::deque<PendingOpen> q;
  q.swap(queue_);
  return q;
}

void ForwardState::onConnectionEnd(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!dead_) dead_ = err;
  queue_.clear();
  cv_.notify_all();
}

namespace {

class ForwardListenerImpl final : public ForwardListener {
 public:
  ForwardListenerImpl(std::shared_ptr<Connection> conn, std::shared_ptr<ForwardState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  ~ForwardListenerImpl() override { close(); }

  Result<ConnPtr> accept() override {
    auto open = state_->next();
    if (!open.ok()) return open.error();
    auto ch = conn_->newChannel();
    if (!ch.ok()) return ch.error();
    const auto& limits = conn_->limits().channel;
    (*ch)->setPeer(open->sender, open->window, open->maxPacket);
    Bytes out;
    msg::encodeOpenConfirmation(out, open->sender, (*ch)->localId(), limits.window,
                                limits.maxPacket);
    if (Error e = conn_->send(out)) return e;
    NetAddr remote{"tcp", joinHostPort(open->originAddress, std::to_string(open->originPort))};
    return ConnPtr(std::make_shared<ChannelConn>(std::move(*ch), addr(), std::move(remote)));
  }

  Error close() override {
    // The empty call only claims the Once, so the destructor's close() after an explicit one stops
    // here and sends nothing twice.
    if (!once_.call([] {})) return errConnClosed();
    // The state closes before it leaves the connection: an open that arrives in between is refused
    // by offer() instead of entering a queue nobody reads.
    auto queued = state_->close();
    conn_->removeForward(state_.get());
    if (conn_->done().closed()) return {};
    Bytes out;
    for (const auto& open : queued) {
      msg::encodeOpenFailure(out, open.sender, msg::kAdministrativelyProhibited,
                             "forward cancelled");
      conn_->send(out);
    }
    // No reply wanted: nobody waits for it, and the forward is gone on our
    // side already.
    msg::encodeForwardRequest(out, "cancel-tcpip-forward", false, state_->address(),
                              state_->port());
    conn_->send(out);
    return {};
  }

  NetAddr addr() const override {
    return {"tcp", joinHostPort(state_->address(), std::to_string(state_->port()))};
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ForwardState> state_;
  Once once_;
};

Result<std::uint32_t> parsePort(std::string_view s) {
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // "80x" fails because parsing stops before the end, 70000 because it is over 65535. Port 0
  // passes: it asks the server to choose one.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port > 65535) {
    return Error::make(format("ssh: invalid port %q", {s}));
  }
  return port;
}

}  // namespace

Result<std::unique_ptr<ForwardListener>> listenForward(const std::shared_ptr<Connection>& conn,
                                                       std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto port = parsePort(hp->second);
  if (!port.ok()) return port.error();
  auto state = std::make_shared<ForwardState>(hp->first, *port);

  Bytes out;
  msg::encodeForwardRequest(out, "tcpip-forward", true, state->address(), *port);
  Error replyErr;
  // Registered on the reader task as the reply arrives, so that an open
  // that follows the reply finds the forward.
  auto onReply = [&](bool success, std::span<const std::uint8_t> data) {
    if (!success) return;
    if (state->port() == 0) {
      auto allocated = msg::decodeForwardPort(data);
      if (!allocated.ok() || *allocated == 0 || *allocated > 65535) {
        replyErr = protocolError("tcpip-forward reply without a valid port");
        return;
      }
      // Set before addForward(), since later readers take the port without a lock. After a request
      // for port 0 answered with 40000, matches(), addr() and the cancel request all use 40000.
      state->setPort(*allocated);
    }
    conn->addForward(state);
  };
  auto reply = conn->globalReplies().call([&] { return conn->send(out); }, false, onReply);
  if (!reply.ok()) return reply.error();
  if (!reply->success) return errForwardDenied();
  if (replyErr) return replyErr;
  return std::unique_ptr<ForwardListener>(std::make_unique<ForwardListenerImpl>(conn, state));
}

}  // namespace drel::ssh
