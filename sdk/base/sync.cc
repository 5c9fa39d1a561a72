#include "sdk/base/sync.h"

namespace drel {

namespace detail {

namespace {

// Locks every distinct source of a select in address order, so that two
// selects over the same sources can never deadlock.
class MultiLock {
 public:
  MultiLock(CaseBase* const* cases, int n) {
    for (int i = 0; i < n; ++i) {
      if (Source* s = cases[i]->source()) sources_.push_back(s);
    }
    std::sort(sources_.begin(), sources_.end());
    sources_.erase(std::unique(sources_.begin(), sources_.end()), sources_.end());
  }
  void lock() {
    for (Source* s : sources_) s->mu.lock();
  }
  void unlock() {
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) (*it)->mu.unlock();
  }

 private:
  std::vector<Source*> sources_;
};

}  // namespace

int selectImpl(CaseBase* const* cases, int n) {
  MultiLock locks(cases, n);
  locks.lock();
  for (int i = 0; i < n; ++i) {
    if (cases[i]->tryLocked()) {
      locks.unlock();
      return i;
    }
  }
  Waiter w;
  std::optional<TimePoint> earliest;
  int timerIdx = -1;
  for (int i = 0; i < n; ++i) {
    cases[i]->enrollLocked(&w, i);
    if (auto d = cases[i]->deadline(); d && (!earliest || *d < *earliest)) {
      earliest = d;
      timerIdx = i;
    }
  }
  locks.unlock();

  {
    std::unique_lock<std::mutex> lk(w.m);
    while (w.fired.load(std::memory_order_acquire) == -1) {
      if (!earliest) {
        w.cv.wait(lk);
      } else if (w.cv.wait_until(lk, *earliest) == std::cv_status::timeout ||
                 Clock::now() >= *earliest) {
        // Whoever claims first wins: the deadline, or a counterpart that
        // completed a case in the meantime.
        w.claim(timerIdx);
      }
    }
  }

  // Taking the locks again also waits for a counterpart that claimed this
  // select to finish writing into the chosen case.
  locks.lock();
  for (int i = 0; i < n; ++i) cases[i]->unenrollLocked(&w);
  locks.unlock();
  return w.fired.load(std::memory_order_acquire);
}

}  // namespace detail

bool Signal::close() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->closed) return false;
  s_->closed = true;
  // Claims and wakes happen under the lock: an enrolled select cannot
  // finish (and free its waiter) before it has taken this lock again.
  for (auto& [w, idx] : s_->waiters) {
    if (w->claim(idx)) w->wake();
  }
  s_->waiters.clear();
  return true;
}

bool Signal::closed() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->closed;
}

void Signal::wait() const {
  SignalCase c(*this);
  select(c);
}

bool Signal::waitUntil(TimePoint t) const {
  SignalCase c(*this);
  DeadlineCase d(t);
  return select(c, d) == 0;
}

}  // namespace drel
