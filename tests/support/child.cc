/*
 * Spawns a program with a pipe on each output stream and gathers what it writes under a deadline.
 * start() sets up the pipes and the process; waitFor() and finish() then drive pump(), which
 * appends to out_ and err_ and marks a closed stream with -1. reaped_ guards pid_: once the child
 * has been waited for, its number may belong to another process, so nothing may signal it any
 * more.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace drel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// null at the end is what exec takes as the end of the array.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Never negative, because poll() takes a negative timeout as no limit.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::unique_ptr<Child> Child::start(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, std::string* failure) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children; one that inherited a write end
  // would hold back the end of the stream. The child's copies on 1 and 2 come from dup2, which
  // clears the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    *failure = std::strerror(errno);
    return nullptr;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    *failure = std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Whatever the test process does with signals, the child starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would survive exec. Both settings count only with their
  // flags set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env;
  auto cArgv = cStrings(argv);
  auto cEnvp = cStrings(envp);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int spawnErr = posix_spawn(&pid, path.c_str(), &actions, &attr, cArgv.data(), cEnvp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // A reader sees the end of a pipe only when every write end is closed, ours included.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawnErr != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    *failure = std::strerror(spawnErr);
    return nullptr;
  }
  std::unique_ptr<Child> c(new Child);
  c->pid_ = pid;
  c->fds_[0] = outPipe[0];
  c->fds_[1] = errPipe[0];
  return c;
}

// Until it is reaped, an ended child keeps its pid, so the kill can't hit another process. The
// wait afterwards leaves no zombie.
Child::~Child() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Reads at most 4096 bytes from each ready stream per round. With the deadline already past,
// poll() still returns what is ready, so such a call collects one more round before it reports
// false.
bool Child::pump(Clock::time_point deadline) {
  pollfd p[2];
  int n = 0;
  // Maps a poll slot back to its stream: with standard output closed, slot 0 is standard error.
  int which[2];
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0 || stalled_[i]) continue;
    p[n] = {fds_[i], POLLIN, 0};
    which[n++] = i;
  }
  if (n == 0) return false;
  const int ready = poll(p, static_cast<nfds_t>(n), msLeft(deadline));
  if (ready < 0 && errno != EINTR) return false;
  for (int k = 0; k < n; ++k) {
    // A hangup or error sets revents too, though only POLLIN was asked for, so read() gets to see
    // the end of the stream.
    if (p[k].revents == 0) continue;
    const int i = which[k];
    char buf[4096];
    const ssize_t got = read(fds_[i], buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return Clock::now() < deadline;
}

bool Child::waitFor(const Until& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done(out_, err_)) {
    // The last round may have added output, so the condition is asked once more.
    if (!pump(deadline)) return done(out_, err_);
  }
  return true;
}

void Child::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

void Child::closeReader(int stream) {
  int& fd = fds_[stream == 1 ? 0 : 1];
  if (fd >= 0) close(fd);
  fd = -1;
}

void Child::stallReader(int stream) {
  stalled_[stream == 1 ? 0 : 1] = true;
}

bool Child::exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped later. With WNOHANG the call also returns 0 while the
  // child runs; si_pid then stays 0, hence the comparison.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

ChildOutcome Child::finish(std::chrono::milliseconds limit) {
  ChildOutcome r;
  const auto deadline = Clock::now() + limit;
  while (pump(deadline)) {
  }
  // A stalled stream is left out: nobody reads it to its end, so it would make every such child
  // time out.
  r.timedOut = (fds_[0] >= 0 && !stalled_[0]) || (fds_[1] >= 0 && !stalled_[1]);
  // A child that closed its streams gets the rest of the time to end.
  int status = 0;
  while (!r.timedOut && !reaped_) {
    const pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) reaped_ = true;
    if (w < 0 && errno != EINTR) break;
    if (!reaped_ && Clock::now() >= deadline) r.timedOut = true;
    // waitpid has no timeout, so the wait is a poll in steps of a millisecond.
    if (!reaped_ && !r.timedOut) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!reaped_) {
    // A child killed here reports 128 + 9 = 137, unless it ended by itself just before.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  r.out = out_;
  r.err = err_;
  return r;
}

ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  std::string failure;
  auto child = Child::start(path, args, env, &failure);
  // When the start fails, status keeps its -1 and failure holds the reason.
  if (!child) {
    ChildOutcome r;
    r.failure = failure;
    return r;
  }
  return child->finish(limit);
}

}  // namespace drel::test
