#include "sdk/event_thread.h"

#include <pthread.h>

namespace drel {

// Shared by the loop and the event thread. The queue, and whether the loop
// waits for room, are the mutex's; the waiters are the loop's alone.
struct EventThread::State {
  State(const Executor& e, std::function<void(Event)> fn, std::size_t n)
      : ex(e), onEvent(std::move(fn)), backlog(n == 0 ? 1 : n), ended(e) {}

  // A coroutine whose event did not fit, in the order they came.
  struct Waiter {
    explicit Waiter(Event e, const Executor& ex) : ev(std::move(e)), queued(ex) {}
    Event ev;
    Signal queued;
  };

  // On the loop: moves the first waiters' events into the queue while
  // there is room.
  void admit() {
    std::lock_guard<std::mutex> lk(m);
    while (!waiters.empty() && queue.size() < backlog) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      queue.push_back(std::move(w->ev));
      w->queued.set();
    }
    wantRoom = !waiters.empty();
    cv.notify_one();
  }

  const Executor ex;
  const std::function<void(Event)> onEvent;
  const std::size_t backlog;

  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> queue;
  bool wantRoom = false;  // the loop waits to be told of room
  bool closing = false;   // nothing more comes: deliver what is queued and end
  bool loopGone = false;  // the loop is no longer there to be told anything

  std::list<Waiter*> waiters;
  Signal ended;  // set on the loop once the thread is done
};

EventThread::EventThread(const Executor& ex, std::function<void(Event)> onEvent,
                         std::size_t backlog)
    : s_(std::make_shared<State>(ex, std::move(onEvent), backlog)) {
  if (!s_->onEvent) return;
  thread_ = std::thread(run, s_);
  ::pthread_setname_np(thread_.native_handle(), "drel-events");
}

EventThread::~EventThread() {
  {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->closing = true;
    s_->loopGone = true;
    s_->cv.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void EventThread::run(std::shared_ptr<State> s) {
  for (;;) {
    Event ev;
    {
      std::unique_lock<std::mutex> lk(s->m);
      s->cv.wait(lk, [&] { return !s->queue.empty() || s->closing; });
      if (s->queue.empty()) break;
      ev = std::move(s->queue.front());
      s->queue.pop_front();
      if (s->wantRoom && !s->loopGone) {
        s->wantRoom = false;
        asio::post(s->ex, [s] { s->admit(); });
      }
    }
    // The callback is the caller's code: whatever it throws stops here,
    // and the next event goes out.
    try {
      s->onEvent(std::move(ev));
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> lk(s->m);
  if (!s->loopGone) asio::post(s->ex, [s] { s->ended.set(); });
}

Awaitable<void> EventThread::deliver(Event ev) {
  auto s = s_;
  if (!s->onEvent) co_return;
  if (s->waiters.empty()) {
    std::lock_guard<std::mutex> lk(s->m);
    if (s->queue.size() < s->backlog) {
      s->queue.push_back(std::move(ev));
      s->cv.notify_one();
      co_return;
    }
    s->wantRoom = true;
  }
  State::Waiter w(std::move(ev), s->ex);
  auto it = s->waiters.insert(s->waiters.end(), &w);
  // Destroyed with its coroutine before its turn (the loop is going
  // away): it leaves the line.
  struct Leave {
    State& s;
    std::list<State::Waiter*>::iterator it;
    const Signal& queued;
    ~Leave() {
      if (!queued.isSet()) s.waiters.erase(it);
    }
  } leave{*s, it, w.queued};
  co_await w.queued.waitThrough();
}

Awaitable<void> EventThread::finish() {
  auto s = s_;
  if (!thread_.joinable()) co_return;
  {
    std::lock_guard<std::mutex> lk(s->m);
    s->closing = true;
    s->cv.notify_one();
  }
  co_await s->ended.waitThrough();
  thread_.join();
}

}  // namespace drel
