#pragma once
// Turns the interrupt (Ctrl-C) and termination signals into the end of a
// cancellation scope, so a running tunnel closes gracefully instead of the
// process dying.

#include <atomic>
#include <thread>

#include "sdk/base/scope.h"

namespace drel::cli {

// While it lives, SIGINT and SIGTERM do not end the process: the first one
// ends scope(), and later ones are swallowed, so a second Ctrl-C while the
// tunnel closes changes nothing. Destroying it restores the handling that
// was in place before. One capture at a time per process.
class SignalCapture {
 public:
  explicit SignalCapture(const Scope& parent);
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Ends with the first signal, or with the parent.
  const Scope& scope() const { return scope_; }
  // True once a signal came.
  bool signaled() const { return signaled_.load(); }

 private:
  void watch();

  Scope scope_ = Scope::root();
  CancelFn cancel_;
  std::atomic<bool> signaled_{false};
  std::thread watcher_;
};

}  // namespace drel::cli
