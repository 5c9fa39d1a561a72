#include "sdk/ssh/command.h"

#include "sdk/ssh/mux.h"

namespace drel::ssh {

const Error& errExecRefused() {
  static const Error e = Error::make("ssh: exec request refused by peer");
  return e;
}

Awaitable<Result<std::shared_ptr<Channel>>> openSession(std::shared_ptr<Mux> mux) {
  auto ch = mux->newChannel();
  if (!ch.ok()) co_return ch.error();
  const auto& limits = mux->limits().channel;
  Bytes out;
  msg::encodeChannelOpen(out, "session", (*ch)->localId(), (*ch)->initialWindow(),
                         limits.maxPacket);
  if (Error e = mux->send(out)) co_return e;
  if (Error e = co_await (*ch)->waitOpen()) co_return e;
  co_return std::move(*ch);
}

Awaitable<Error> startCommand(Channel& ch, std::string_view command) {
  Bytes data;
  msg::encodeString(data, command);
  auto ok = co_await ch.request("exec", data);
  if (!ok.ok()) co_return ok.error();
  if (!*ok) co_return errExecRefused();
  // The command runs; a failure to send EOF (the peer may have closed the
  // channel already) changes nothing for its output.
  ch.sendEof();
  co_return Error{};
}

}  // namespace drel::ssh
