#pragma once
// The node's event stream: the remote command "events" writes one JSON
// object per line; "terminate" ends the tunnel, "session_expiring" is
// passed on as an event.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/conn.h"
#include "sdk/base/loop.h"
#include "sdk/ssh/client.h"
#include "sdk/tunnel.h"

namespace drel {

// One line of the node's event stream.
struct nodeEvent {
  std::string Type;
  std::string Reason;
  std::int64_t ExpiresIn = 0;

  Error decode(std::string_view line);
};

// Reads the node's event lines from `out` until the stream ends, a line is
// too long or a "terminate" line was handed to `fail`. Each event is
// awaited through `emit` before the next line is read.
Awaitable<void> readNodeEvents(Conn& out, const std::function<void(Error)>& fail,
                               const std::function<Awaitable<void>(Event)>& emit);

// Runs "events" on a session channel of the node's connection and reads
// its lines. Nothing it meets is reported but "terminate" (through `fail`)
// and "session_expiring" (an event); a node that does not confirm the
// channel or answer the command in time leaves the session without node
// events.
Awaitable<void> events(std::shared_ptr<Tunnel> t, ssh::Client& client,
                       std::function<void(Error)> fail);

}  // namespace drel
