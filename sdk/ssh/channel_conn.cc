#include "sdk/ssh/channel_conn.h"

namespace drel::ssh {

const Error& errNoDeadline() {
  static const Error e = Error::make("ssh: deadlines are not supported on channel streams");
  return e;
}

namespace {

const Error& errReadOnly() {
  static const Error e = Error::make("ssh: the standard output stream is read-only");
  return e;
}

}  // namespace

ChannelConn::ChannelConn(std::shared_ptr<Channel> ch, NetAddr local, NetAddr remote, Role role)
    : ch_(std::move(ch)), local_(std::move(local)), remote_(std::move(remote)), role_(role) {}

ChannelConn::~ChannelConn() {
  if (role_ == Role::forwarded) ch_->close();
}

Error ChannelConn::write(std::span<const std::uint8_t> data) {
  if (role_ == Role::sessionOutput) return errReadOnly();
  return ch_->write(data);
}

}  // namespace drel::ssh
