#pragma once
// Child processes for tests: servers that run in the background until the
// test stops them, and short commands run to their end with a time limit.
//
// A background process gets SIGKILL when the thread that started it ends,
// so a test that crashes leaves no server behind; start servers from the
// test's own thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <drel/error.h>

namespace drel::test {

class Process {
 public:
  // Starts argv[0] (an absolute path) with stdout and stderr appended to
  // logPath and stdin from /dev/null. `env` entries ("NAME=value") are
  // added to the environment, replacing variables of the same name.
  static Result<std::unique_ptr<Process>> spawn(const std::vector<std::string>& argv,
                                                const std::string& logPath,
                                                const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has ended (it is reaped then).
  bool exited();
  // Once exited() is true: the exit status, 128 + n after signal n (also
  // after kill()); -1 before.
  int exitStatus() const { return status_; }
  // Sends sig to the process itself.
  Error signal(int sig);
  // The processes below it (children, grandchildren, ...), from /proc.
  std::vector<pid_t> descendants() const;
  // Sends sig to every descendant. SIGSTOP and SIGKILL also reach those
  // forked while the signals go out.
  Error signalDescendants(int sig);
  // Kills the process and its descendants and reaps it. Idempotent.
  void kill();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  std::vector<pid_t> freezeDescendants() const;
  void reaped(int waitStatus);
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string output;   // stdout and stderr together
};

// Runs argv to its end, feeding `input` on stdin. Kills it and fails when
// it takes longer than `limit`. `env` entries ("NAME=value") are added to
// the environment, replacing variables of the same name.
Result<RunResult> run(const std::vector<std::string>& argv, const std::string& input = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      const std::vector<std::string>& env = {});

// The processes below `root` (children, grandchildren, ...), from /proc.
std::vector<pid_t> descendantsOf(pid_t root);
// The ids of the process's threads, from /proc/PID/task, in ascending
// order; empty when the process is gone.
std::vector<pid_t> threadsOf(pid_t pid);
// The threads of `pid` now that are not among `before`.
std::vector<pid_t> newThreadsOf(pid_t pid, const std::vector<pid_t>& before);
// True while the process exists and has not ended (a zombie has ended).
bool isRunning(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> freePort();

}  // namespace drel::test
