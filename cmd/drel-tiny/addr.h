#pragma once
// The local service's address as the user writes it, normalised:
//
//   8080                   -> 127.0.0.1:8080
//   10.0.0.1:8080          -> unchanged (any text with ":" and no "://")
//   http://localhost:8080  -> localhost:8080 (port 80 when none is given)
//   unix:///path/to.sock   -> unchanged; the socket path follows "unix://"
//
// Nothing is resolved, opened or checked for a listener.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <drel/error.h>

namespace drel::cli {

Result<std::string> localAddr(std::string_view arg);

// A port number written in decimal digits only, at most 65535 (leading
// zeros are fine); absent for anything else.
std::optional<std::uint16_t> portNumber(std::string_view s);

}  // namespace drel::cli
