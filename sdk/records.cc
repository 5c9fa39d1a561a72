#include "sdk/base/text.h"
#include "sdk/drel.h"

namespace drel {

const std::map<std::string, std::string, std::less<>>& terminateReasons() {
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"deleted", "tunnel was deleted"},
      {"suspended", "tunnel was suspended"},
      {"session_limit", "session time limit reached"},
      {"session_ended", "client session ended"},
      {"reconnect", "tunnel was taken over by another connection"},
  };
  return reasons;
}

Error TerminatedError::make(std::string reason) {
  return Error::of(std::make_shared<TerminatedError>(std::move(reason)));
}

std::string TerminatedError::message() const {
  const auto& reasons = terminateReasons();
  if (auto it = reasons.find(Reason); it != reasons.end()) return it->second;
  return format("tunnel terminated by server (%s)", {Reason});
}

std::string TerminatedError::text() const {
  return "drel: " + message();
}

}  // namespace drel
