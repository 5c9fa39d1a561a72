/*
 * Presents a shared channel as a stream connection; a second close() returns errConnClosed(),
 * while destruction closes the channel in either case.
 */
#include "sdk/ssh/channel_conn.h"

namespace drel::ssh {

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
