#pragma once
// A channel seen as a stream connection: the standard output of a command
// (the node's event stream) as the code that reads it sees it.

#include <memory>

#include "sdk/base/conn.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

class ChannelConn final : public Conn {
 public:
  // Dropping the connection closes the channel.
  ChannelConn(std::shared_ptr<Channel> ch, NetAddr local, NetAddr remote);
  ~ChannelConn() override;

  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return ch_->read(buf);
  }
  Awaitable<Error> write(std::span<const std::uint8_t> data) override { return ch_->write(data); }
  Error close() override;
  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }

  const std::shared_ptr<Channel>& channel() const { return ch_; }

 private:
  std::shared_ptr<Channel> ch_;
  NetAddr local_;
  NetAddr remote_;
  bool closed_ = false;
};

}  // namespace drel::ssh
