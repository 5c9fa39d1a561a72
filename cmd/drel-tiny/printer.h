#pragma once
// The event printer: every event of a running tunnel as one human-readable
// line on standard error, or as one JSON object on a line of standard
// output; and, the same way, the "error" event with which the run command
// reports the error that ended the tunnel. Each event goes out in one
// write, so lines never interleave.

#include <atomic>
#include <functional>
#include <string>

#include <drel/drel.h>
#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// The line of text mode for an event, with its line feed. `address` is the
// normalised local address shown after "Forwarding".
std::string textLine(const Event& e, const std::string& address);

class Printer {
 public:
  // `address` is the normalised local address shown after "Forwarding".
  Printer(bool json, std::string address, const Process& proc);

  // One event of the tunnel: what Options::OnEvent does. In JSON mode a
  // failed write to standard output silences every later event.
  void event(const Event& e) const;
  // The run command's own "error" event, for the error that ended the
  // tunnel. It may come while a late event of the tunnel is printed.
  void finalError(const Error& err) const;

 private:
  // Writes a JSON line, unless an earlier one failed.
  void writeJSON(const std::string& line) const;

  const bool json_;
  const std::string address_;
  const Process proc_;
  mutable std::atomic<bool> failed_{false};
};

}  // namespace drel::cli
