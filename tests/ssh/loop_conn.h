#pragma once
// A connection that reads back what was written to it, in order; reading
// past the end is EOF. Packet tests write a packet and read it back.

#include <algorithm>

#include "sdk/base/conn.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh::testing {

class LoopConn final : public Conn {
 public:
  // `reserve` sizes the buffer up front, so that writes do not allocate.
  explicit LoopConn(std::size_t reserve = 0) { data_.reserve(reserve); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return errEOF();
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Error write(std::span<const std::uint8_t> d) override {
    data_.insert(data_.end(), d.begin(), d.end());
    return {};
  }
  Error close() override { return {}; }
  NetAddr localAddr() const override { return {"test", "local"}; }
  NetAddr remoteAddr() const override { return {"test", "remote"}; }
  Error setDeadline(Deadline) override { return {}; }
  Error setReadDeadline(Deadline) override { return {}; }
  Error setWriteDeadline(Deadline) override { return {}; }

  // Everything written so far, the part already read included.
  Bytes& data() { return data_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace drel::ssh::testing
