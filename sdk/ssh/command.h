#pragma once
// A "session" channel that runs one command (RFC 4254 sections 6.1 and
// 6.5): we open it, start the command with "exec", and read its standard
// output; standard error is discarded, and we send no input.

#include <memory>
#include <string_view>

#include <drel/error.h>
#include "sdk/base/loop.h"
#include "sdk/ssh/channel.h"

namespace drel::ssh {

class Mux;

// "ssh: exec request refused by peer"
const Error& errExecRefused();

// Opens a session channel and waits for the peer's confirmation.
Awaitable<Result<std::shared_ptr<Channel>>> openSession(std::shared_ptr<Mux> mux);

// Starts `command` with an exec request that wants a reply (a refusal is
// errExecRefused()); once it runs, our side is closed for writing.
Awaitable<Error> startCommand(Channel& ch, std::string_view command);

}  // namespace drel::ssh
