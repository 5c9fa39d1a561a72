#pragma once
// A channel seen as a stream connection: what accept() hands out for a
// forwarded connection, and the standard output of a session.

#include <memory>

#include "sdk/base/conn.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

// "ssh: deadlines are not supported on channel streams"
const Error& errNoDeadline();

class ChannelConn final : public Conn {
 public:
  // A forwarded connection owns its channel: dropping it closes the
  // channel. A session's standard output does not, and refuses writes.
  enum class Role { forwarded, sessionOutput };
  ChannelConn(std::shared_ptr<Channel> ch, NetAddr local, NetAddr remote,
              Role role = Role::forwarded);
  ~ChannelConn() override;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return ch_->read(buf); }
  Error write(std::span<const std::uint8_t> data) override;
  Error close() override { return ch_->close(); }
  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  Error setDeadline(Deadline) override { return errNoDeadline(); }
  Error setReadDeadline(Deadline) override { return errNoDeadline(); }
  Error setWriteDeadline(Deadline) override { return errNoDeadline(); }

  Channel& channel() { return *ch_; }

 private:
  std::shared_ptr<Channel> ch_;
  NetAddr local_;
  NetAddr remote_;
  Role role_;
};

}  // namespace drel::ssh
