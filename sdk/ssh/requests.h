#pragma once
// Requests whose replies come back in the order the requests were sent
// (RFC 4254 sections 4 and 5.4): global requests of a connection and the
// requests of one channel. Loop-local: a request is written and its waiter
// queued in one step, so the n-th reply always belongs to the n-th request.
//
// A request whose waiter went away (cancelled, or abandoned when its
// channel was closed) keeps its place in the queue: its reply, when it
// comes, is matched and dropped.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include <drel/error.h>
#include "sdk/base/loop.h"

namespace drel::ssh {

struct Reply {
  bool success = false;
  // Request-specific data of a success reply; kept only when asked for.
  std::vector<std::uint8_t> data;
};

class ReplyQueue {
 public:
  // Runs as the reply is handed over, before the caller resumes, so that
  // state the reply creates exists before the next message is read. Not
  // run for a request whose waiter went away.
  using OnReply = std::function<void(bool success, std::span<const std::uint8_t> data)>;

  explicit ReplyQueue(const Executor& ex) : ex_(ex) {}

  // Sends a request with `send` and waits for its reply. `keepData` keeps
  // the reply's data. Fails with the queue's error once it has failed, or
  // with the error of `send`; a cancelled caller gets ErrCanceled().
  Awaitable<Result<Reply>> call(const std::function<Error()>& send, bool keepData = false,
                                OnReply onReply = nullptr);

  // Hands a reply to the oldest request; false when none is outstanding.
  bool deliver(bool success, std::span<const std::uint8_t> data);

  // Lets every waiting caller go with `err`; the requests keep their
  // places, so that replies still in flight are dropped.
  void abandon(const Error& err);
  // abandon(), and every later call fails with `err` at once. The first
  // error stays.
  void fail(const Error& err);

 private:
  struct Waiter {
    explicit Waiter(const Executor& ex) : done(ex) {}
    Signal done;
    bool gone = false;
    Reply reply;
    Error err;
    bool keepData = false;
    OnReply onReply;
  };

  Executor ex_;
  // A list: an empty one holds no memory (there is one per channel).
  std::list<std::shared_ptr<Waiter>> waiters_;
  Error failed_;
};

}  // namespace drel::ssh
