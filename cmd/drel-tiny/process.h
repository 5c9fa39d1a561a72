#pragma once
// What the front end needs from its process: the two output streams, the
// environment, the way to end the process and the wall clock. The real
// process supplies them in main; tests hand in their own to capture output,
// control the environment, and keep the process alive.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace drel::cli {

// Writes all of a text with one call; false when the stream failed, or
// when the write could not complete once the program was stopping.
using Writer = std::function<bool(std::string_view)>;

// The value of an environment variable; empty when it is unset.
using Getenv = std::function<std::string(const std::string&)>;

struct Process {
  Writer out;  // standard output
  Writer err;  // standard error
  Getenv getenv;
  // Ends the process with the status. A test's replacement may return; the
  // caller then returns the same status up the stack.
  std::function<void(int)> exit;
  // The wall clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Tells the writers that the program is stopping: from then on, a write
  // that cannot complete at once (a reader that does not read, a paused
  // terminal) is given up instead of waited for. Any thread; may be empty.
  std::function<void()> stopping;

  // The process this program runs in.
  static Process real();
};

// Ends the process with the status at once, as the flag parser does after
// -h or a flag error: before any tunnel runs, so an ordinary exit (static
// destructors, flushed streams) is safe.
[[noreturn]] void endProcess(int status);

// Raises the soft limit on open files to the hard limit, as servers do: a
// tunnel holds two descriptors for every open connection, and the usual
// soft limit of 1024 would refuse connections long before the system must.
// Returns false when the limit could not be read or set; the program then
// runs with the limit it has.
bool raiseOpenFileLimit();

// Trips once, from any thread; the program's writers watch it while they
// wait for room in their streams.
class WriteStop {
 public:
  // Null when it cannot be made: writes then wait as long as they must.
  static std::shared_ptr<WriteStop> make();
  ~WriteStop();
  WriteStop(const WriteStop&) = delete;
  WriteStop& operator=(const WriteStop&) = delete;

  void trip() const;
  // Readable once tripped.
  int fd() const { return fd_; }

 private:
  explicit WriteStop(int fd) : fd_(fd) {}
  int fd_;
};

// A writer for a file descriptor: the whole text in one write call where
// the stream takes it, with retries for interruptions and short writes. A
// stream that is full is waited for until it has room, or until `stop`
// trips. So that the wait is in poll() and not in write(), a pipe or a
// terminal is written through a non-blocking description of its own (the
// shared one keeps its flags); a socket takes non-blocking sends.
Writer fdWriter(int fd, std::shared_ptr<const WriteStop> stop = nullptr);

}  // namespace drel::cli
