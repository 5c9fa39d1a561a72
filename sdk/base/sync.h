#pragma once
// The concurrency vocabulary of the library:
//
//   Signal    closed once, observed by many.
//   Queue<T>  carries values; with no slots every hand-over waits for a
//             taker (a rendezvous), with n slots up to n values wait.
//   Once      runs its function at most once; a second caller that arrives
//             while the first runs waits for it, then returns.
//   select    waits on several signals, queue operations and deadlines at
//             once and says which one happened. When more than one is ready,
//             any one may be taken.
//
// Handles (Signal, Queue) are cheap to copy; copies refer to the same
// object. A queue operation inside select either happens completely or not
// at all: a value offered by a send case that was not chosen stays with the
// sender, and a receive case that was not chosen takes nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace drel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace detail {

// One blocked select. Whoever completes one of its cases first claims it by
// storing the case's index; everybody else sees the claim and moves on.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> fired{-1};

  bool claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  void wake() {
    std::lock_guard<std::mutex> lk(m);
    cv.notify_one();
  }
};

// Anything a select case waits on. Its lock guards its state and the
// waiters enrolled on it.
struct Source {
  std::mutex mu;
};

class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // The source to lock, or nullptr for a pure deadline.
  virtual Source* source() = 0;
  // Called with the source locked: completes the case now if it can.
  virtual bool tryLocked() = 0;
  // Called with the source locked: waits for a counterpart.
  virtual void enrollLocked(Waiter* w, int idx) = 0;
  virtual void unenrollLocked(Waiter* w) = 0;
  virtual std::optional<TimePoint> deadline() const { return std::nullopt; }
};

int selectImpl(CaseBase* const* cases, int n);

struct SignalState : Source {
  bool closed = false;
  std::vector<std::pair<Waiter*, int>> waiters;
};

template <class T>
struct QueueState : Source {
  struct Receiver {
    Waiter* w;
    int idx;
    std::optional<T>* slot;
    bool* closed;
  };
  struct Sender {
    Waiter* w;
    int idx;
    T* value;
    bool* refused;
  };

  explicit QueueState(std::size_t c) : cap(c) {}

  // Hand-over from a sender: into a waiting receiver, else into a free slot.
  bool sendLocked(T& v, bool& refused) {
    if (closed) {
      refused = true;
      return true;
    }
    while (!recvq.empty()) {
      Receiver r = recvq.front();
      recvq.pop_front();
      if (r.w->claim(r.idx)) {
        r.slot->emplace(std::move(v));
        r.w->wake();
        return true;
      }
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  bool recvLocked(std::optional<T>& out, bool& closedOut) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A slot came free: let the first waiting sender fill it.
      while (!sendq.empty()) {
        Sender s = sendq.front();
        sendq.pop_front();
        if (s.w->claim(s.idx)) {
          buf.push_back(std::move(*s.value));
          s.w->wake();
          break;
        }
      }
      return true;
    }
    while (!sendq.empty()) {
      Sender s = sendq.front();
      sendq.pop_front();
      if (s.w->claim(s.idx)) {
        out.emplace(std::move(*s.value));
        s.w->wake();
        return true;
      }
    }
    if (closed) {
      closedOut = true;
      return true;
    }
    return false;
  }

  std::size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::deque<Receiver> recvq;
  std::deque<Sender> sendq;
};

template <class Vec>
void eraseWaiter(Vec& v, Waiter* w) {
  v.erase(std::remove_if(v.begin(), v.end(), [w](const auto& e) { return e.w == w; }), v.end());
}

}  // namespace detail

// Closed once, observed by many.
class Signal {
 public:
  Signal() : s_(std::make_shared<detail::SignalState>()) {}

  // Closes the signal. Returns true for the one call that closed it.
  bool close() const;
  bool closed() const;
  // Waits until the signal is closed.
  void wait() const;
  // Waits until the signal is closed or the time comes; true when closed.
  bool waitUntil(TimePoint t) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + d);
  }

  friend class SignalCase;

 private:
  std::shared_ptr<detail::SignalState> s_;
};

// select case: the signal is closed.
class SignalCase final : public detail::CaseBase {
 public:
  explicit SignalCase(const Signal& s) : s_(s.s_) {}
  detail::Source* source() override { return s_.get(); }
  bool tryLocked() override { return s_->closed; }
  void enrollLocked(detail::Waiter* w, int idx) override { s_->waiters.emplace_back(w, idx); }
  void unenrollLocked(detail::Waiter* w) override {
    auto& v = s_->waiters;
    v.erase(std::remove_if(v.begin(), v.end(), [w](const auto& e) { return e.first == w; }),
            v.end());
  }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

inline SignalCase onClosed(const Signal& s) {
  return SignalCase(s);
}

// select case: the time has come.
class DeadlineCase final : public detail::CaseBase {
 public:
  explicit DeadlineCase(TimePoint t) : t_(t) {}
  detail::Source* source() override { return nullptr; }
  bool tryLocked() override { return Clock::now() >= t_; }
  void enrollLocked(detail::Waiter*, int) override {}
  void unenrollLocked(detail::Waiter*) override {}
  std::optional<TimePoint> deadline() const override { return t_; }

 private:
  TimePoint t_;
};

inline DeadlineCase onTime(TimePoint t) {
  return DeadlineCase(t);
}
template <class Rep, class Period>
DeadlineCase onTimeout(std::chrono::duration<Rep, Period> d) {
  return DeadlineCase(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

template <class T>
class RecvCase;
template <class T>
class SendCase;

// A queue of values, with `slots` places for values that wait for a taker.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t slots = 0) : s_(std::make_shared<detail::QueueState<T>>(slots)) {}

  // Hands the value over, waiting for a taker or a free slot. False when
  // the queue was closed (the value is dropped).
  bool send(T v) const;
  // Hands the value over only if that is possible at once.
  bool trySend(T& v) const {
    std::lock_guard<std::mutex> lk(s_->mu);
    bool refused = false;
    return s_->sendLocked(v, refused) && !refused;
  }
  // Takes the next value, waiting for one; nullopt once the queue is closed
  // and empty.
  std::optional<T> recv() const;
  // Takes the next value only if one is there now.
  std::optional<T> tryRecv() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    std::optional<T> out;
    bool closed = false;
    s_->recvLocked(out, closed);
    return out;
  }
  // Ends the queue: waiting and later senders are refused; receivers take
  // what is buffered, then learn that it is closed.
  void close() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& r : s_->recvq) {
      if (r.w->claim(r.idx)) {
        *r.closed = true;
        r.w->wake();
      }
    }
    for (auto& s : s_->sendq) {
      if (s.w->claim(s.idx)) {
        *s.refused = true;
        s.w->wake();
      }
    }
    s_->recvq.clear();
    s_->sendq.clear();
  }
  std::size_t buffered() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->buf.size();
  }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;
  std::shared_ptr<detail::QueueState<T>> s_;
};

// select case: a value was taken from the queue into `out`, or the queue is
// closed (then `out` stays empty).
template <class T>
class RecvCase final : public detail::CaseBase {
 public:
  RecvCase(const Queue<T>& q, std::optional<T>& out) : s_(q.s_), out_(out) {}
  detail::Source* source() override { return s_.get(); }
  bool tryLocked() override { return s_->recvLocked(out_, closed_); }
  void enrollLocked(detail::Waiter* w, int idx) override {
    s_->recvq.push_back({w, idx, &out_, &closed_});
  }
  void unenrollLocked(detail::Waiter* w) override { detail::eraseWaiter(s_->recvq, w); }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
  std::optional<T>& out_;
  bool closed_ = false;
};

template <class T>
RecvCase<T> onRecv(const Queue<T>& q, std::optional<T>& out) {
  return RecvCase<T>(q, out);
}

// select case: the value was handed over (or refused by a closed queue; see
// refused()). When another case is chosen the value stays in `v`.
template <class T>
class SendCase final : public detail::CaseBase {
 public:
  SendCase(const Queue<T>& q, T& v) : s_(q.s_), v_(v) {}
  detail::Source* source() override { return s_.get(); }
  bool tryLocked() override { return s_->sendLocked(v_, refused_); }
  void enrollLocked(detail::Waiter* w, int idx) override {
    s_->sendq.push_back({w, idx, &v_, &refused_});
  }
  void unenrollLocked(detail::Waiter* w) override { detail::eraseWaiter(s_->sendq, w); }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
  T& v_;
  bool refused_ = false;
};

template <class T>
SendCase<T> onSend(const Queue<T>& q, T& v) {
  return SendCase<T>(q, v);
}

// Waits until one of the cases happens and returns its position (0-based).
template <class... Cases>
int select(Cases&&... cases) {
  detail::CaseBase* const arr[] = {&cases...};
  return detail::selectImpl(arr, static_cast<int>(sizeof...(Cases)));
}

template <class T>
bool Queue<T>::send(T v) const {
  SendCase<T> c(*this, v);
  select(c);
  return !c.refused();
}

template <class T>
std::optional<T> Queue<T>::recv() const {
  std::optional<T> out;
  select(onRecv(*this, out));
  return out;
}

// Runs its function at most once. A caller that arrives while the function
// runs waits until it has finished.
class Once {
 public:
  template <class F>
  bool call(F&& f) {
    std::lock_guard<std::mutex> lk(m_);
    if (done_) return false;
    std::forward<F>(f)();
    done_ = true;
    return true;
  }
  bool done() const {
    std::lock_guard<std::mutex> lk(m_);
    return done_;
  }

 private:
  mutable std::mutex m_;
  bool done_ = false;
};

}  // namespace drel
