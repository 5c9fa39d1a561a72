#pragma once
// The SSH connection to the edge node: dialling with pinned host keys, and
// the keepalive that notices a lost or silent node.

#include <functional>
#include <memory>
#include <string_view>

#include "sdk/api.h"
#include "sdk/base/loop.h"
#include "sdk/ssh/client.h"
#include "sdk/ssh/transport.h"
#include "sdk/tunnel.h"

namespace drel {

// "drel: keepalive timeout"
const Error& errKeepaliveTimeout();

// The request name OpenSSH clients send as their keepalive.
inline constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";

// Connects to the edge node named by the answer: the name lookup and TCP
// connect within the dial limit, then the SSH handshake with password
// authentication and the pinned host keys within its own limit; all of it
// abandoned at once when the calling coroutine is cancelled. The answer must
// live until the dial returns; nothing of the dial keeps its token (the
// password) after that.
Awaitable<Result<std::unique_ptr<ssh::Transport>>> dial(const connectResponse& answer,
                                                        const TunnelTuning& tuning);

// Sends a keepalive every `interval` until `dead` is set; reports a missing
// reply within `window` of the cycle's start, or a failed request, through
// `fail`, and ends. Every reply's round trip goes to `figures`.
Awaitable<void> keepAlive(ssh::Client& client, Duration interval, Duration window, Signal dead,
                          std::function<void(Error)> fail, TunnelFigures& figures);

}  // namespace drel
