#pragma once
// Requests whose replies come back in the order the requests were sent:
// global requests of a connection and the requests of one channel. A
// request is written and its waiter queued under one lock, so the n-th
// reply always belongs to the n-th waiter, however many tasks send at once.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/sync.h"

namespace drel::ssh {

struct Reply {
  bool success = false;
  // Request-specific data of a success reply; kept only when asked for.
  std::vector<std::uint8_t> data;
};

class ReplyQueue {
 public:
  // Runs on the task that delivers the reply, before the caller wakes, so
  // that state the reply creates exists before the next message is read.
  using OnReply = std::function<void(bool success, std::span<const std::uint8_t> data)>;

  // Sends a request with `send` and waits for its reply. `keepData` keeps
  // the reply's data. Fails with the queue's error once it has failed, or
  // with the error of `send`.
  Result<Reply> call(const std::function<Error()>& send, bool keepData = false,
                     OnReply onReply = nullptr);

  // Hands a reply to the oldest waiter; false when nobody waits for one.
  bool deliver(bool success, std::span<const std::uint8_t> data);

  // Ends every waiting call and every later one with `err`. The first
  // error stays.
  void fail(const Error& err);

 private:
  struct Waiter {
    Signal done;
    Reply reply;
    Error err;
    bool keepData = false;
    OnReply onReply;
  };

  std::mutex sendMu_;  // held across send and enqueue, never by deliver
  std::mutex mu_;      // guards the fields below
  std::deque<std::shared_ptr<Waiter>> waiters_;
  Error failed_;
};

}  // namespace drel::ssh
