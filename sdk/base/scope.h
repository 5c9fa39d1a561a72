#pragma once
// Cancellation scopes. A scope ends when its cancel function is called,
// when its deadline passes or when its parent ends, whichever comes first;
// the root scope never ends. After the end, err() is "context canceled" or
// "context deadline exceeded" and done() is closed.
//
// A watcher registered with afterEnd runs once, on a task of its own, when
// the scope ends (at once if it has already ended). Stopping the watcher
// before that prevents the run.

#include <functional>
#include <memory>

#include "sdk/base/error.h"
#include "sdk/base/sync.h"
#include "sdk/base/text.h"

namespace drel {

// The errors of an ended scope.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

// Ends its scope; may be called any number of times, from any task.
using CancelFn = std::function<void()>;

class Watch;

class Scope {
 public:
  // The root: never ends.
  static Scope root();

  // A child that ends when cancel is called or this scope ends.
  std::pair<Scope, CancelFn> withCancel() const;
  // A child that also ends when the time comes (error: deadline exceeded).
  std::pair<Scope, CancelFn> withDeadline(TimePoint t) const;
  std::pair<Scope, CancelFn> withTimeout(Duration d) const;

  // Closed when the scope ends. The root's never closes.
  Signal done() const;
  bool ended() const;
  // Absent while the scope lives.
  Error err() const;

  struct State;

 private:
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend class Watch;
  friend Watch afterEnd(const Scope& scope, std::function<void()> fn);
  std::shared_ptr<State> s_;
};

// A registered watcher. Destroying the handle does not stop it.
class Watch {
 public:
  Watch() = default;
  // Prevents the run. True when the watcher had not started yet.
  bool stop();

 private:
  friend Watch afterEnd(const Scope& scope, std::function<void()> fn);
  std::weak_ptr<Scope::State> s_;
  std::uint64_t id_ = 0;
};

Watch afterEnd(const Scope& scope, std::function<void()> fn);

}  // namespace drel
