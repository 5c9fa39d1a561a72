#include "sdk/ssh/requests.h"

namespace drel::ssh {

Result<Reply> ReplyQueue::call(const std::function<Error()>& send, bool keepData, OnReply onReply) {
  auto w = std::make_shared<Waiter>();
  w->keepData = keepData;
  w->onReply = std::move(onReply);
  {
    std::lock_guard<std::mutex> order(sendMu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (failed_) return failed_;
      // Queued before the request leaves: its reply cannot come earlier.
      waiters_.push_back(w);
    }
    if (Error e = send()) {
      bool queued = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        queued = !waiters_.empty() && waiters_.back() == w;
        if (queued) waiters_.pop_back();
      }
      // Otherwise fail() or a stray reply took it; let that finish first,
      // as it may still be running onReply.
      if (!queued) w->done.wait();
      return e;
    }
  }
  w->done.wait();
  if (w->err) return w->err;
  return std::move(w->reply);
}

bool ReplyQueue::deliver(bool success, std::span<const std::uint8_t> data) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiters_.empty()) return false;
    w = std::move(waiters_.front());
    waiters_.pop_front();
  }
  w->reply.success = success;
  if (w->keepData) w->reply.data.assign(data.begin(), data.end());
  if (w->onReply) w->onReply(success, data);
  w->done.close();
  return true;
}

void ReplyQueue::fail(const Error& err) {
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!failed_) failed_ = err;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    w->err = err;
    w->done.close();
  }
}

}  // namespace drel::ssh
