#include "sdk/ssh/requests.h"

namespace drel::ssh {

Awaitable<Result<Reply>> ReplyQueue::call(const std::function<Error()>& send, bool keepData,
                                          OnReply onReply) {
  if (failed_) co_return failed_;
  auto w = std::make_shared<Waiter>(ex_);
  w->keepData = keepData;
  w->onReply = std::move(onReply);
  waiters_.push_back(w);
  if (Error e = send()) {
    // Not sent: it must not wait for a reply that will never come.
    waiters_.pop_back();
    co_return e;
  }
  // Whatever way this coroutine leaves, a reply still to come finds the
  // request gone.
  struct Leave {
    Waiter& w;
    ~Leave() { w.gone = true; }
  } leave{*w};
  co_await w->done.wait();
  if (!w->done.isSet()) co_return ErrCanceled();
  if (w->err) co_return w->err;
  co_return std::move(w->reply);
}

bool ReplyQueue::deliver(bool success, std::span<const std::uint8_t> data) {
  if (waiters_.empty()) return false;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  if (w->gone || w->done.isSet()) return true;
  w->reply.success = success;
  if (w->keepData) w->reply.data.assign(data.begin(), data.end());
  if (w->onReply) w->onReply(success, data);
  w->done.set();
  return true;
}

void ReplyQueue::abandon(const Error& err) {
  for (auto& w : waiters_) {
    if (w->done.isSet()) continue;
    w->err = err;
    w->done.set();
  }
}

void ReplyQueue::fail(const Error& err) {
  if (!failed_) failed_ = err;
  abandon(failed_);
  waiters_.clear();
}

}  // namespace drel::ssh
