#pragma once
// A "session" channel that runs one command and whose standard output the
// caller reads. We send no input: EOF goes out as soon as the command has
// started.

#include <memory>

#include "sdk/ssh/client.h"

namespace drel::ssh {

class Connection;

Result<std::unique_ptr<SessionChannel>> openSession(const std::shared_ptr<Connection>& conn);

}  // namespace drel::ssh
