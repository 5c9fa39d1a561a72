#pragma once
// Runs a program as a child process with exactly the given environment and
// collects its standard output, standard error and exit status. A child
// that outlives its time limit is killed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drel::test {

struct ChildOutcome {
  std::string out, err;
  int status = -1;  // the exit status; 128 + n after signal n
  bool timedOut = false;
  std::string failure;  // why the child could not be run, if it could not
};

// A child running in the background, its output collected as the test
// waits. Destroying it kills and reaps the child if it still runs.
class Child {
 public:
  // Starts path with the arguments, standard input from /dev/null and the
  // default handling of every signal. Fails with the reason as text.
  static std::unique_ptr<Child> start(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, std::string* failure);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until `done` holds for what came so far, or the time
  // is up, or both streams are closed. True when `done` holds.
  using Until = std::function<bool(const std::string& out, const std::string& err)>;
  bool waitFor(const Until& done, std::chrono::milliseconds limit);
  // Sends the signal to the child.
  void signal(int sig);
  // Closes our end of the child's standard output (1) or standard error
  // (2), as a reader that goes away does: what the child writes there
  // from now on fails (EPIPE, or SIGPIPE where it keeps the default
  // handling) and is not collected.
  void closeReader(int stream);
  // Stops reading the child's standard output (1) or standard error (2)
  // but keeps our end open, as a reader that stalls does: once the pipe is
  // full, what the child writes there waits. finish() does not wait for
  // the stream's end.
  void stallReader(int stream);
  // True once the child has ended; it is left for finish() to reap.
  bool exited() const;
  // Collects the rest of the output and the exit status; a child still
  // running after `limit` is killed and marked as timed out.
  ChildOutcome finish(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Child() = default;
  // One round of reading; false when the time is up or nothing is open.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int fds_[2] = {-1, -1};  // standard output, standard error
  bool stalled_[2] = {false, false};
  std::string out_, err_;
};

// Runs the child to its end.
ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace drel::test
