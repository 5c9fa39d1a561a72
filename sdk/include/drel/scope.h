#pragma once
// Cancellation scopes. A scope ends when its cancel function is called,
// when its deadline passes or when its parent ends, whichever comes first;
// the root scope never ends. After the end, err() is "context canceled" or
// "context deadline exceeded".
//
// Scopes are safe to use from any thread: an application may end one from
// a thread of its own while a tunnel runs on its event loop. Whoever waits
// for the end registers a hook with onEnd(); the blocking Forward's posts
// the end to the tunnel's loop.
//
// A deadline is noticed by whoever looks: ended() and err() check the
// clock, and a waiter's timer calls checkDeadline() when it passes (the
// blocking Forward keeps one on its loop). No thread watches the clock.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <drel/error.h>
#include <drel/time.h>

namespace drel {

// The errors of an ended scope.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Ends its scope; may be called any number of times, from any thread.
using CancelFn = std::function<void()>;

class ScopeHook;

class Scope {
 public:
  // The root: never ends.
  static Scope root();

  // A child that ends when cancel is called or this scope ends.
  std::pair<Scope, CancelFn> withCancel() const;
  // A child that also ends when the time comes (error: deadline exceeded).
  std::pair<Scope, CancelFn> withDeadline(TimePoint t) const;
  std::pair<Scope, CancelFn> withTimeout(Duration d) const;

  bool ended() const;
  // Absent while the scope lives.
  Error err() const;
  // The earliest deadline of this scope and its ancestors.
  std::optional<TimePoint> deadline() const;
  // Ends the scope with "context deadline exceeded" if its deadline has
  // passed; what a timer calls when it fires.
  void checkDeadline() const;

  // Runs fn once when the scope ends, on the thread that ends it, or at
  // once on this thread when it has already ended. fn must not block and
  // must hold what it uses: it may still be running while the hook is
  // removed on another thread. Destroying the returned hook removes it.
  [[nodiscard]] ScopeHook onEnd(std::function<void()> fn) const;

  struct State;

 private:
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A registered end hook; removes it when destroyed or reset.
class ScopeHook {
 public:
  ScopeHook() = default;
  ScopeHook(ScopeHook&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  ScopeHook& operator=(ScopeHook&& o) noexcept;
  ScopeHook(const ScopeHook&) = delete;
  ScopeHook& operator=(const ScopeHook&) = delete;
  ~ScopeHook() { reset(); }

  void reset();

 private:
  friend class Scope;
  ScopeHook(std::weak_ptr<Scope::State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  std::weak_ptr<Scope::State> s_;
  std::uint64_t id_ = 0;
};

}  // namespace drel
