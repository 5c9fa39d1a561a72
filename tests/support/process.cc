/*
 * Starts programs for tests, follows and ends their process trees, and reads process and thread
 * state from /proc. spawn leaves a program running behind a Process object with its output in a
 * log file, while run feeds one program its input, collects its output and waits for its end. Both
 * build the exec arguments before fork and share execChild. In a Process, reaped_ guards the pid:
 * once the wait status has been taken, the kernel may give that number to another process, so no
 * method signals it again.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <drel/time.h>
#include "tests/support/tempdir.h"

extern char** environ;

namespace drel::test {

namespace {

using namespace std::chrono_literals;

std::string sysText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// argv and envp as the exec calls want them; built before fork so the
// child only makes system calls.
struct ExecArgs {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // An extra entry replaces a variable of the same name: programs take the
  // first of two, which would be the inherited one.
  ExecArgs(const std::vector<std::string>& a, const std::vector<std::string>& extraEnv) : args(a) {
    // The compared name includes the "=", so an extra "PATH=/x" replaces an inherited "PATH=/bin"
    // but leaves "PATHEXT=1" alone. Inherited entries without "=" are kept.
    const auto replaced = [&](std::string_view entry) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view name = entry.substr(0, eq + 1);  // "NAME="
      return std::any_of(extraEnv.begin(), extraEnv.end(),
                         [&](const std::string& x) { return x.starts_with(name); });
    };
    for (char** e = environ; e && *e; ++e) {
      if (!replaced(*e)) env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are taken only once both vectors are complete, since growing a vector of strings
    // can move their characters.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// In the child: stdin, stdout and stderr from the given descriptors, every
// other descriptor closed, default signal mask, then exec.
[[noreturn]] void execChild(const ExecArgs& ea, int in, int out) {
  // A blocked signal mask and ignored signals survive exec, so both are reset here or the program
  // would inherit them from the test binary.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open across exec.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  }
  execve(ea.argv[0], ea.argv.data(), ea.envp.data());
  // Reached only when execve fails. _exit skips exit handlers and stdio buffers, which are copies
  // of the parent's.
  _exit(127);
}

// Reaps pid, waiting at most `limit`. Returns the wait status or -1.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  // At least one waitpid happens even with a zero limit. A timeout and a failing waitpid both give
  // -1, which callers must tell from a real wait status.
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(2ms);
  }
}

struct ProcInfo {
  pid_t parent = 0;
  char state = 0;
};

// Parent and state of the process from /proc/<pid>/stat; false once it is
// gone.
bool readStat(const std::string& pid, ProcInfo& info) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  // Searching for the last parenthesis handles a name such as "a) b": "12 (a) b) S 7" leaves " S
  // 7", which gives state S and parent 7.
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  if (!(rest >> info.state >> ppid)) return false;
  info.parent = static_cast<pid_t>(ppid);
  return true;
}

// Every process of /proc with its parent and state.
std::map<pid_t, ProcInfo> processTable() {
  std::map<pid_t, ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    const long pid = std::strtol(e->d_name, &endp, 10);
    // Names such as "self" parse as 0 and "12a" leaves a rest, so only purely numeric entries
    // pass.
    if (pid <= 0 || *endp != '\0') continue;
    ProcInfo info;
    if (readStat(e->d_name, info)) out[static_cast<pid_t>(pid)] = info;
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::spawn(const std::vector<std::string>& argv,
                                                const std::string& logPath,
                                                const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error::make("spawn: the program must be an absolute path");
  }
  // Checked before fork so that a missing program comes back as an error here; after fork it would
  // show only as exit status 127.
  if (::access(argv[0].c_str(), X_OK) != 0) return Error::make(sysText("spawn " + argv[0]));
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return Error::make(sysText("open " + logPath));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(log);
    return Error::make(sysText("open /dev/null"));
  }
  ExecArgs ea(argv, env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the prctl call. If the parent was
    // already gone by then, getppid differs from the pid noted before fork, and the child leaves.
    // The signal is tied to the thread that forked, so that thread must outlive the program.
    if (::getppid() != parent) _exit(125);
    ::setpgid(0, 0);
    execChild(ea, null, log);
  }
  // Saved at once, because the close calls may overwrite errno.
  const int forkErr = errno;
  ::close(log);
  ::close(null);
  if (pid < 0) {
    errno = forkErr;
    return Error::make(sysText("fork"));
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  kill();
}

bool Process::exited() {
  if (reaped_) return true;
  int status = 0;
  // waitpid returns 0 while the program runs, which leaves the state untouched. Once it has ended,
  // this call collects the status, so exited can itself finish the object's life cycle.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
  return reaped_;
}

// waitStatus is -1 when the process could not be reaped after SIGKILL.
void Process::reaped(int waitStatus) {
  reaped_ = true;
  if (waitStatus < 0) {
    status_ = 128 + SIGKILL;
    return;
  }
  // A normal exit keeps its code, so exit(3) gives 3; death by a signal gives 128 plus its number,
  // so SIGKILL (9) gives 137.
  if (WIFEXITED(waitStatus)) status_ = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) status_ = 128 + WTERMSIG(waitStatus);
}

Error Process::signal(int sig) {
  if (reaped_) return Error::make("signal: the process has ended");
  if (::kill(pid_, sig) != 0) return Error::make(sysText("kill"));
  return {};
}

std::vector<pid_t> Process::descendants() const {
  if (reaped_) return {};
  return descendantsOf(pid_);
}

// Stops every descendant, again and again until no new one appears: a
// stopped process cannot fork, and one caught in the middle of a fork
// shows up in the next round with its parent still in place.
std::vector<pid_t> Process::freezeDescendants() const {
  std::vector<pid_t> seen;
  for (int round = 0; round < 50; ++round) {
    bool fresh = false;
    for (pid_t p : descendants()) {
      if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
      ::kill(p, SIGSTOP);
      seen.push_back(p);
      fresh = true;
    }
    // At least two rounds run, even if the first finds nothing. For example, round 0 stops B,
    // round 1 finds C, which B forked just before, and round 2 finds nothing new and ends the
    // loop.
    if (!fresh && round > 0) break;
    std::this_thread::sleep_for(2ms);
  }
  return seen;
}

Error Process::signalDescendants(int sig) {
  // Only these two signals go through the freeze. With another one, such as SIGTERM, stopped
  // processes would not handle it until they were continued, so it goes to a single snapshot of
  // the running tree.
  if (sig == SIGSTOP || sig == SIGKILL) {
    const auto pids = freezeDescendants();
    if (pids.empty()) return Error::make("signal: the process has no descendants");
    for (pid_t p : pids) ::kill(p, sig);
    return {};
  }
  const auto pids = descendants();
  if (pids.empty()) return Error::make("signal: the process has no descendants");
  for (pid_t p : pids) ::kill(p, sig);
  return {};
}

void Process::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGSTOP);
  // The tree must be listed while the root still exists: when a parent dies its children get a new
  // parent, and a walk from pid_ no longer finds them. SIGKILL also ends stopped processes.
  const auto below = freezeDescendants();
  for (pid_t p : below) ::kill(p, SIGKILL);
  ::kill(pid_, SIGKILL);
  const int status = reap(pid_, 5s);
  reaped(status);
}

Result<RunResult> run(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds limit, const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error::make("run: the program must be an absolute path");
  }
  int inPipe[2];
  int outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Error::make(sysText("pipe"));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return Error::make(sysText("pipe"));
  }
  ExecArgs ea(argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(ea, inPipe[0], outPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (pid < 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return Error::make(sysText("fork"));
  }
  ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  int inFd = inPipe[1];
  // With no input the write end closes at once, so a program that reads stdin sees its end and
  // does not wait.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  std::size_t sent = 0;
  RunResult res;
  bool timedOut = false;
  const auto end = Clock::now() + limit;
  for (;;) {
    pollfd p[2] = {{outPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    // The limit covers the whole exchange, so each wait gets only what is left of it. Fractions of
    // a millisecond are cut off and count as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int n = ::poll(p, inFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (inFd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writing and reading alternate through poll, so a program that fills its output pipe before
      // reading all its input does not block both sides. If one write takes 65536 of 100000 bytes,
      // the next starts at that offset with 34464 left.
      const ssize_t w = ::write(inFd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 || sent == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t r = ::read(outPipe[0], buf, sizeof buf);
      // The end of output comes when the last holder of the pipe's write end closes it, which
      // includes children that inherited it, not just the program itself.
      if (r <= 0) break;
      res.output.append(buf, static_cast<std::size_t>(r));
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(outPipe[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  // Closed output does not mean the program has ended, so it gets a further wait here.
  const int status = reap(pid, timedOut ? 5000ms : std::max(limit, 1000ms));
  if (timedOut) return Error::make(argv[0] + " did not finish in time; output: " + res.output);
  // Death by a signal or a failed reap leaves exitStatus at its initial value.
  if (status >= 0 && WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
  return res;
}

Result<int> freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::make(sysText("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket is closed before the return so that the caller's program can bind the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const Error e = Error::make(sysText("bind 127.0.0.1:0"));
    ::close(fd);
    return e;
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return ids;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<pid_t> newThreadsOf(pid_t pid, const std::vector<pid_t>& before) {
  std::vector<pid_t> fresh;
  for (pid_t t : threadsOf(pid)) {
    if (std::find(before.begin(), before.end(), t) == before.end()) fresh.push_back(t);
  }
  return fresh;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  // Turns the child-to-parent table round, then walks it breadth first. With 11 and 12 under 10,
  // and 13 under 11, root 10 gives 11, 12, 13; the root itself is left out.
  for (const auto& [pid, info] : processTable()) children[info.parent].push_back(pid);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  // A process tree is finite, but /proc is read while it changes: bound the
  // walk anyway.
  for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
    auto it = children.find(todo[i]);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      todo.push_back(c);
      out.push_back(c);
    }
  }
  return out;
}

bool isRunning(pid_t pid) {
  ProcInfo info;
  // A zombie still has its /proc entry but has ended, so it does not count; a stopped process
  // does.
  return readStat(std::to_string(pid), info) && info.state != 'Z';
}

}  // namespace drel::test
