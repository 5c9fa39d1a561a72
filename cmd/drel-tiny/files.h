#pragma once
// Reading the small files the front end takes settings from: trust
// bundles and the API key that systemd hands over as a credential.

#include <cstddef>
#include <string>

#include <drel/error.h>

namespace drel::cli {

// The file does not exist: the system's "No such file or directory".
const Error& errNoFile();

// The contents of a regular file (symbolic links followed) of at most
// `limit` bytes. Devices, FIFOs and directories are refused before
// anything is read, so a path that names /dev/zero or a pipe cannot stall
// the start. Errors: errNoFile, the system's reason, "not a regular file"
// or "larger than %d bytes".
Result<std::string> readRegular(const std::string& path, std::size_t limit);

}  // namespace drel::cli
