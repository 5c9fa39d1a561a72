/*
 * Offers the client operations by passing them to a shared Mux; sendRequest() alone encodes its
 * message here, then waits for the matching reply.
 */
#include "sdk/ssh/client.h"

#include "sdk/ssh/command.h"

namespace drel::ssh {

Client::Client(std::unique_ptr<Transport> transport, MuxLimits limits,
               std::shared_ptr<Counters> counters)
    : mux_(std::make_shared<Mux>(std::move(transport), limits, std::move(counters))) {}

Client::~Client() {
  close();
}

Awaitable<Error> Client::run() {
  return mux_->run();
}

Awaitable<Result<std::unique_ptr<ForwardListener>>> Client::listenTcp(std::string address) {
  return listenForward(mux_, std::move(address));
}

Awaitable<Result<std::shared_ptr<Channel>>> Client::openSession() {
  return ssh::openSession(mux_);
}

Awaitable<Result<bool>> Client::sendRequest(std::string name) {
  // This copy keeps the Mux alive while the coroutine is suspended, even if the Client is
  // destroyed meanwhile.
  auto mux = mux_;
  Bytes out;
  msg::encodeGlobalRequest(out, name, true);
  // Named: GCC 12 destroys a lambda temporary in a co_await's operand
  // twice.
  const std::function<Error()> send = [&] { return mux->send(out); };
  auto reply = co_await mux->globalReplies().call(send);
  if (!reply.ok()) co_return reply.error();
  co_return reply->success;
}

void Client::close() {
  // Ending the Mux with errConnClosed() makes that the reason pending calls see.
  mux_->fail(errConnClosed());
}

}  // namespace drel::ssh
