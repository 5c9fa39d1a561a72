#pragma once

namespace drel::build {

// The program version, printed by `drel-tiny version` and embedded in the
// client name: the project's version in the top CMakeLists.txt.
inline constexpr const char* Version = DREL_PROGRAM_VERSION;

}  // namespace drel::build
