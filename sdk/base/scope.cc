/*
 * Implements scopes that end once, by cancellation, by deadline or with their parent, and then run
 * the hooks registered on them. No timer runs here: a passed deadline takes effect when a call
 * reaches State::check(), and the hooks then run on that caller's thread. A child follows its
 * parent through a hook that holds only weak pointers.
 */
#include <drel/scope.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace drel {

const Error& ErrCanceled() {
  static const Error e = Error::make("context canceled", ErrKind::canceled);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded", ErrKind::deadline);
  return e;
}

struct Scope::State : std::enable_shared_from_this<Scope::State> {
  std::mutex m;
  bool isRoot = false;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;
  // The hook running now and its thread: removing it waits for it, so
  // that what it uses may go once the removal returns.
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;
  // This scope's hook on its parent; goes with the scope.
  ScopeHook inParent;

  // The first caller fixes err for good; later ones return at once, even while hooks are still
  // running.
  void end(const Error& e) {
    std::unique_lock<std::mutex> lk(m);
    if (done) return;
    done = true;
    err = e;
    while (!hooks.empty()) {
      auto it = hooks.begin();
      running = it->first;
      runner = std::this_thread::get_id();
      auto fn = std::move(it->second);
      // Erased before unlocking, so the hook cannot run twice; it runs without the lock and may
      // therefore use this scope.
      hooks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      ran.notify_all();
    }
  }

  void remove(std::uint64_t id) {
    std::unique_lock<std::mutex> lk(m);
    hooks.erase(id);
    // A hook that removes itself would wait for its own return forever, so the running thread
    // skips the wait.
    if (runner != std::this_thread::get_id()) ran.wait(lk, [&] { return running != id; });
  }

  // True once ended; ends the scope first when its deadline has passed.
  bool check() {
    {
      std::lock_guard<std::mutex> lk(m);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    // end() takes m itself, hence the inner block; if a cancel gets in between, its error stays.
    end(ErrDeadlineExceeded());
    return true;
  }
};

ScopeHook& ScopeHook::operator=(ScopeHook&& o) noexcept {
  if (this != &o) {
    // Drops the hook held so far, waiting if it is running on another thread.
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ScopeHook::reset() {
  // Ids start at 1, so 0 marks an empty handle.
  if (id_ == 0) return;
  if (auto s = s_.lock()) s->remove(id_);
  s_.reset();
  id_ = 0;
}

Scope Scope::root() {
  auto s = std::make_shared<State>();
  s->isRoot = true;
  return Scope(std::move(s));
}

std::pair<Scope, CancelFn> Scope::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lk(s_->m);
    child->deadline = s_->deadline;
  }
  if (!s_->isRoot) {
    std::weak_ptr<State> weak = child;
    child->inParent = onEnd([weak, parent = std::weak_ptr<State>(s_)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (c && p) c->end(p->err);
    });
  }
  CancelFn cancel = [weak = std::weak_ptr<State>(child)] {
    // Does nothing once the child's state is gone, as cancel does not keep it alive.
    if (auto c = weak.lock()) c->end(ErrCanceled());
  };
  return {Scope(std::move(child)), std::move(cancel)};
}

std::pair<Scope, CancelFn> Scope::withDeadline(TimePoint t) const {
  auto [child, cancel] = withCancel();
  {
    std::lock_guard<std::mutex> lk(child.s_->m);
    // A child can only shorten the inherited deadline: with 10 s left on the parent, asking for 30
    // s keeps 10 s.
    if (!child.s_->deadline || t < *child.s_->deadline) child.s_->deadline = t;
  }
  child.s_->check();
  return {std::move(child), std::move(cancel)};
}

std::pair<Scope, CancelFn> Scope::withTimeout(Duration d) const {
  return withDeadline(after(d));
}

bool Scope::ended() const {
  return s_->check();
}

Error Scope::err() const {
  s_->check();
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->err;
}

std::optional<TimePoint> Scope::deadline() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->deadline;
}

void Scope::checkDeadline() const {
  s_->check();
}

ScopeHook Scope::onEnd(std::function<void()> fn) const {
  s_->check();
  {
    std::lock_guard<std::mutex> lk(s_->m);
    // Tested under the lock that end() takes to set done, so a hook is either stored in time to
    // run or called directly below.
    if (!s_->done) {
      const std::uint64_t id = ++s_->nextId;
      s_->hooks.emplace(id, std::move(fn));
      return ScopeHook(s_, id);
    }
  }
  fn();
  return {};
}

}  // namespace drel
