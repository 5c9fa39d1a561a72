#include "sdk/ssh/channel_conn.h"

namespace drel::ssh {

const Error& errNoDeadline() {
  static const Error e = Error::make("ssh: deadlines are not supported on channel streams");
  return e;
}

ChannelConn::ChannelConn(std::shared_ptr<Channel> ch, NetAddr local, NetAddr remote)
    : ch_(std::move(ch)), local_(std::move(local)), remote_(std::move(remote)) {}

ChannelConn::~ChannelConn() {
  ch_->close();
}

Error ChannelConn::close() {
  if (closed_) return errConnClosed();
  closed_ = true;
  ch_->close();
  return {};
}

}  // namespace drel::ssh
