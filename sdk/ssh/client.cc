#include "sdk/ssh/client.h"

#include "sdk/ssh/connection.h"
#include "sdk/ssh/forward.h"
#include "sdk/ssh/session.h"

namespace drel::ssh {

const Error& errForwardDenied() {
  static const Error e = Error::make("ssh: tcpip-forward request denied by peer");
  return e;
}

namespace {

// The handle users hold. Dropping the last one closes the connection, so a
// forgotten client does not keep its reader task and socket alive.
class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~ClientImpl() override { conn_->fail(errConnClosed()); }

  Result<std::unique_ptr<ForwardListener>> listenTcp(std::string_view address) override {
    return listenForward(conn_, address);
  }

  Result<std::unique_ptr<SessionChannel>> newSession() override { return openSession(conn_); }

  Result<bool> sendRequest(std::string_view name) override {
    Bytes out;
    msg::encodeGlobalRequest(out, name, true);
    auto reply = conn_->globalReplies().call([&] { return conn_->send(out); });
    if (!reply.ok()) return reply.error();
    return reply->success;
  }

  Error close() override {
    conn_->fail(errConnClosed());
    return {};
  }

  Signal done() const override { return conn_->done(); }
  Error err() const override { return conn_->err(); }
  const Transport& transport() const override { return conn_->transport(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<Client> startClient(std::unique_ptr<Transport> transport,
                                    const ConnectionLimits& limits,
                                    std::shared_ptr<Connection>* inner) {
  auto conn = std::make_shared<Connection>(std::move(transport), limits);
  conn->start();
  if (inner) *inner = conn;
  return std::make_shared<ClientImpl>(std::move(conn));
}

std::shared_ptr<Client> startClient(std::unique_ptr<Transport> transport) {
  return startClient(std::move(transport), ConnectionLimits{}, nullptr);
}

}  // namespace drel::ssh
