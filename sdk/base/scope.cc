#include "sdk/base/scope.h"

#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "sdk/base/task.h"

namespace drel {

const Error& errCanceled() {
  static const Error e = Error::make("context canceled", ErrKind::canceled);
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded", ErrKind::deadline);
  return e;
}

namespace {

// One task that ends scopes whose deadline has passed.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static auto* s = new DeadlineService;  // never destroyed; its task runs forever
    return *s;
  }

  std::uint64_t add(TimePoint t, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(m_);
    const auto id = ++next_;
    entries_.emplace(id, Entry{t, std::move(fn)});
    heap_.emplace(t, id);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    TimePoint t;
    std::function<void()> fn;
  };
  using Item = std::pair<TimePoint, std::uint64_t>;

  void loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      while (!heap_.empty() && !entries_.count(heap_.top().second)) heap_.pop();
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto [t, id] = heap_.top();
      if (Clock::now() < t) {
        cv_.wait_until(lk, t);
        continue;
      }
      heap_.pop();
      auto it = entries_.find(id);
      auto fn = std::move(it->second.fn);
      entries_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap_;
};

}  // namespace

// Runs a watcher on a task of its own; when no task can be started, on
// the calling one (watchers only end scopes and close things).
void runWatcher(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!go([shared] { (*shared)(); })) (*shared)();
}

struct Scope::State : std::enable_shared_from_this<Scope::State> {
  std::mutex m;
  Signal done;
  Error err;
  bool isRoot = false;
  std::shared_ptr<State> parent;
  std::uint64_t idInParent = 0;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t deadlineId = 0;

  ~State() {
    // A child that was dropped without being cancelled leaves its parent.
    if (parent) {
      std::lock_guard<std::mutex> lk(parent->m);
      parent->children.erase(idInParent);
    }
  }

  void end(const Error& e) {
    std::map<std::uint64_t, std::weak_ptr<State>> kids;
    std::map<std::uint64_t, std::function<void()>> ws;
    std::shared_ptr<State> par;
    std::uint64_t myId;
    std::uint64_t dl;
    {
      std::lock_guard<std::mutex> lk(m);
      if (err) return;
      err = e;
      kids.swap(children);
      ws.swap(watchers);
      par = std::move(parent);
      myId = idInParent;
      dl = deadlineId;
      deadlineId = 0;
    }
    done.close();
    if (dl != 0) DeadlineService::get().remove(dl);
    if (par) {
      std::lock_guard<std::mutex> lk(par->m);
      par->children.erase(myId);
    }
    for (auto& [id, w] : kids) {
      if (auto c = w.lock()) c->end(e);
    }
    for (auto& [id, fn] : ws) runWatcher(std::move(fn));
  }
};

Scope Scope::root() {
  static const std::shared_ptr<State> r = [] {
    auto s = std::make_shared<State>();
    s->isRoot = true;
    return s;
  }();
  return Scope(r);
}

std::pair<Scope, CancelFn> Scope::withCancel() const {
  auto child = std::make_shared<State>();
  if (!s_->isRoot) {
    Error parentErr;
    {
      std::lock_guard<std::mutex> lk(s_->m);
      parentErr = s_->err;
      if (!parentErr) {
        child->parent = s_;
        child->idInParent = ++s_->nextId;
        s_->children.emplace(child->idInParent, child);
      }
    }
    if (parentErr) child->end(parentErr);
  }
  std::weak_ptr<State> weak = child;
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(errCanceled());
  };
  return {Scope(child), std::move(cancel)};
}

std::pair<Scope, CancelFn> Scope::withDeadline(TimePoint t) const {
  auto [child, cancel] = withCancel();
  std::weak_ptr<State> weak = child.s_;
  const auto id = DeadlineService::get().add(t, [weak] {
    if (auto c = weak.lock()) c->end(errDeadlineExceeded());
  });
  bool endedAlready;
  {
    std::lock_guard<std::mutex> lk(child.s_->m);
    endedAlready = static_cast<bool>(child.s_->err);
    if (!endedAlready) child.s_->deadlineId = id;
  }
  if (endedAlready) DeadlineService::get().remove(id);
  return {child, cancel};
}

std::pair<Scope, CancelFn> Scope::withTimeout(Duration d) const {
  return withDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Signal Scope::done() const {
  return s_->done;
}

bool Scope::ended() const {
  return s_->done.closed();
}

Error Scope::err() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->err;
}

Watch afterEnd(const Scope& scope, std::function<void()> fn) {
  Watch w;
  auto& s = *scope.s_;
  {
    std::lock_guard<std::mutex> lk(s.m);
    if (!s.err) {
      if (s.isRoot) return w;  // never runs
      w.id_ = ++s.nextId;
      w.s_ = scope.s_;
      s.watchers.emplace(w.id_, std::move(fn));
      return w;
    }
  }
  runWatcher(std::move(fn));
  return w;
}

bool Watch::stop() {
  auto s = s_.lock();
  if (!s) return false;
  std::lock_guard<std::mutex> lk(s->m);
  return s->watchers.erase(id_) > 0;
}

}  // namespace drel
