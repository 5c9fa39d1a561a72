#pragma once

namespace drel::build {

// The program version, printed by `drel-tiny version` and embedded in the
// client name.
inline constexpr const char* Version = "0.2.1";

}  // namespace drel::build
