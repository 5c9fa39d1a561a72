#pragma once
// The event printer: every event of a running tunnel as one human-readable
// line on standard error, or as one JSON object on a line of standard
// output. Each event goes out in one write, so lines never interleave.

#include <functional>
#include <string>

#include "cmd/drel-tiny/process.h"
#include "sdk/drel.h"

namespace drel::cli {

// The line of text mode for an event, with its line feed. `address` is the
// normalised local address shown after "Forwarding".
std::string textLine(const Event& e, const std::string& address);

// The callback for Options::OnEvent. `address` is the normalised local
// address shown after "Forwarding". In JSON mode a failed write to standard
// output silences every later event.
std::function<void(Event)> printer(bool json, std::string address, const Process& proc);

}  // namespace drel::cli
