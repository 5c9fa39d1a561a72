// The records' own behaviour: event type names and the termination
// sentences.

#include <drel/drel.h>

#include "sdk/base/text.h"

namespace drel {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Banner:
      return "banner";
    case EventType::Connected:
      return "connected";
    case EventType::Reconnected:
      return "reconnected";
    case EventType::Reconnecting:
      return "reconnecting";
    case EventType::Terminated:
      return "terminated";
    case EventType::LocalError:
      return "local_error";
    case EventType::SessionExpiring:
      return "session_expiring";
  }
  // Reached only by a value outside the cases above, such as an integer cast to EventType; with no
  // default label, compilers can warn when a new enumerator lacks its name.
  return "unknown";
}

const std::map<std::string, std::string, std::less<>>& terminateReasons() {
  // Built once, on the first call, even when threads race for it; the returned reference stays
  // valid after that.
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"deleted", "tunnel was deleted"},
      {"suspended", "tunnel was suspended"},
      {"session_limit", "session time limit reached"},
      {"session_ended", "client session ended"},
      {"reconnect", "tunnel was taken over by another connection"},
  };
  return reasons;
}

// Takes any reason, listed or not; the sentence is chosen only when message() runs.
Error TerminatedError::make(std::string reason) {
  return Error::of(std::make_shared<TerminatedError>(std::move(reason)));
}

std::string TerminatedError::message() const {
  const auto& reasons = terminateReasons();
  if (auto it = reasons.find(Reason); it != reasons.end()) return it->second;
  // An unlisted reason stays visible: "maintenance" gives "tunnel terminated by server
  // (maintenance)".
  return format("tunnel terminated by server (%s)", {Reason});
}

// For "deleted" this yields "drel: tunnel was deleted"; message() is the same sentence without the
// prefix.
std::string TerminatedError::text() const {
  return "drel: " + message();
}

}  // namespace drel
