#include "tests/ssh/ssh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/base/text.h"
#include "sdk/ssh/auth.h"
#include "sdk/ssh/wire.h"

namespace drel::ssh::testing {

HostKeyCallback pinned(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& l : lines) {
    auto k = PublicKey::parseAuthorizedKey(l);
    if (k.ok()) blobs.push_back(k->blob());
  }
  return [blobs](std::string_view dialed, const NetAddr&, const PublicKey& key) -> Error {
    for (const auto& b : blobs) {
      if (b == key.blob()) return {};
    }
    return Error::make(format("test: host key not pinned for %s", {dialed}));
  };
}

ClientConfig configFor(const test::TestServer& srv) {
  ClientConfig cfg;
  cfg.user = srv.user();
  cfg.password = [pw = srv.password()] { return pw; };
  cfg.hostKeyCallback = pinned(srv.hostKeys());
  return cfg;
}

Result<std::unique_ptr<Transport>> dialServer(const test::TestServer& srv, const ClientConfig& cfg,
                                              Duration deadline) {
  auto c = dialTcp(srv.address(), std::chrono::seconds(5));
  if (!c.ok()) return c.error();
  (*c)->setDeadline(Clock::now() + deadline);
  auto t = clientHandshake(*c, srv.address(), cfg);
  if (t.ok()) (*c)->setDeadline(std::nullopt);
  return t;
}

Result<std::unique_ptr<TransportImpl>> dialWithoutStrictKex(const test::TestServer& srv,
                                                            const ClientConfig& cfg) {
  auto c = dialTcp(srv.address(), std::chrono::seconds(5));
  if (!c.ok()) return c.error();
  (*c)->setDeadline(Clock::now() + std::chrono::seconds(10));
  auto lists = chooseAlgorithms(cfg.kexAlgorithms, cfg.hostKeyAlgorithms, cfg.ciphers, cfg.macs);
  if (!lists.ok()) return lists.error();
  auto t = std::make_unique<TransportImpl>(*c, cfg, *lists);
  t->offerStrictKex(false);
  if (Error e = t->handshake(srv.address(), cfg.hostKeyCallback)) return e;
  if (Error e = authenticatePassword(*t, cfg.user, cfg.password)) return e;
  t->setStage(Stage::connected);
  (*c)->setDeadline(std::nullopt);
  return t;
}

Watchdog::Watchdog(Transport& t, Duration limit)
    : thread_([this, &t, limit] {
        if (!done_.waitFor(limit)) {
          fired_ = true;
          t.close();
        }
      }) {}

Watchdog::~Watchdog() {
  done_.close();
  thread_.join();
  if (fired_) ADD_FAILURE() << "the test ran out of time; the transport was closed";
}

std::uint64_t kexCount(const Transport& t) {
  const auto* impl = dynamic_cast<const TransportImpl*>(&t);
  return impl ? impl->kexCount() : 0;
}

std::vector<std::uint8_t> keepaliveRequest() {
  Bytes msg;
  WireWriter w(msg);
  w.byte(80);
  w.string("keepalive@openssh.com");
  w.boolean(true);
  return msg;
}

Result<int> roundTrip(Transport& t) {
  if (Error e = t.writePacket(keepaliveRequest())) return e;
  std::vector<std::uint8_t> in;
  // OpenSSH announces its host keys with a global request of its own.
  for (int i = 0; i < 16; ++i) {
    if (Error e = t.readPacket(in)) return e;
    if (in[0] != 80) return static_cast<int>(in[0]);
  }
  return Error::make("test: no reply to the global request");
}

}  // namespace drel::ssh::testing
