/*
 * Opens a session channel on a connection and runs a single command over it. openSession()
 * registers the channel, announces it to the peer and waits for the answer before wrapping it, so
 * a SessionChannelImpl starts out with an open channel. From there the caller takes stdoutStream()
 * first and calls start() afterwards, since the stream is refused once started_ is set. The mutex
 * covers just the two flags behind these checks.
 */
#include "sdk/ssh/session.h"

#include <mutex>

#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/connection.h"

namespace drel::ssh {

namespace {

const Error& errExecRefused() {
  static const Error e = Error::make("ssh: exec request refused by peer");
  return e;
}

class SessionChannelImpl final : public SessionChannel {
 public:
  SessionChannelImpl(std::shared_ptr<Connection> conn, std::shared_ptr<Channel> ch)
      : conn_(std::move(conn)), ch_(std::move(ch)) {}
  ~SessionChannelImpl() override { ch_->close(); }

  Result<ConnPtr> stdoutStream() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (started_) return Error::make("ssh: stdout requested after the command started");
      if (stdoutTaken_) return Error::make("ssh: stdout already taken");
      stdoutTaken_ = true;
    }
    const Transport& t = conn_->transport();
    return ConnPtr(std::make_shared<ChannelConn>(ch_, t.localAddr(), t.remoteAddr(),
                                                 ChannelConn::Role::sessionOutput));
  }

  Error start(std::string_view command) override {
    {
      // started_ is set before the request and stays set when the request fails, so one object
      // gets a single attempt. The lock is not held while the request runs.
      std::lock_guard<std::mutex> lk(mu_);
      if (started_) return Error::make("ssh: session already started");
      started_ = true;
    }
    Bytes data;
    msg::encodeString(data, command);
    auto ok = ch_->request("exec", data);
    if (!ok.ok()) return ok.error();
    if (!*ok) return errExecRefused();
    // The command runs; a failure to send EOF (the peer may have closed the
    // channel already) changes nothing for its output.
    ch_->sendEof();
    return {};
  }

  Error close() override { return ch_->close(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Channel> ch_;
  std::mutex mu_;
  bool started_ = false;
  bool stdoutTaken_ = false;
};

}  // namespace

Result<std::unique_ptr<SessionChannel>> openSession(const std::shared_ptr<Connection>& conn) {
  // The peer's answer names localId(), so the channel has to exist before the message goes out.
  auto ch = conn->newChannel();
  if (!ch.ok()) return ch.error();
  const auto& limits = conn->limits().channel;
  Bytes out;
  msg::encodeChannelOpen(out, "session", (*ch)->localId(), limits.window, limits.maxPacket);
  if (Error e = conn->send(out)) return e;
  if (Error e = (*ch)->waitOpen()) return e;
  return std::unique_ptr<SessionChannel>(std::make_unique<SessionChannelImpl>(conn, *ch));
}

}  // namespace drel::ssh
