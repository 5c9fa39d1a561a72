#pragma once
// What the front end needs from its process: the two output streams, the
// environment, the way to end the process and the wall clock. The real
// process supplies them in main; tests hand in their own to capture output,
// control the environment, and keep the process alive.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace drel::cli {

// Writes all of a text with one call; false when the stream failed.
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

// A writer for a file descriptor: the whole text in one write call, with
// retries only for interruptions and short writes.
Writer fdWriter(int fd);

}  // namespace drel::cli
