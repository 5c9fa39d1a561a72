// The handshake against scripted servers: deadlines and closing bound it,
// and every kind of bad server input ends it with a readable error.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sdk/base/socket.h"
#include "sdk/ssh/kex.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;

// A server that sends a fixed script and then only reads.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string script) {
    auto l = listenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->accept();
      if (!c.ok()) return;
      conn_ = *c;
      if (!script.empty() && (*c)->write(asBytes(script))) return;
      std::uint8_t buf[4096];
      (*c)->setDeadline(Clock::now() + 10s);
      while ((*c)->read(buf).ok()) {
      }
    });
  }
  ~ScriptedServer() {
    listener_->close();
    thread_.join();
    if (conn_) conn_->close();
  }
  std::string address() const { return listener_->addr().address; }

 private:
  std::unique_ptr<Listener> listener_;
  ConnPtr conn_;
  std::thread thread_;
};

ClientConfig anyKeyConfig() {
  ClientConfig cfg;
  cfg.user = "drel";
  cfg.password = [] { return std::string("secret"); };
  cfg.hostKeyCallback = [](std::string_view, const NetAddr&, const PublicKey&) { return Error{}; };
  return cfg;
}

Result<std::unique_ptr<Transport>> handshakeWith(const std::string& address, Duration deadline) {
  auto c = dialTcp(address, 2s);
  if (!c.ok()) return c.error();
  (*c)->setDeadline(Clock::now() + deadline);
  return clientHandshake(*c, address, anyKeyConfig());
}

TEST(Handshake, SilentServerFailsAtTheDeadline) {
  ScriptedServer srv("");
  const auto start = Clock::now();
  auto t = handshakeWith(srv.address(), 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().hasKind(ErrKind::timeout)) << t.error().text();
  EXPECT_EQ(t.error().text(), "ssh: handshake failed: i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST(Handshake, ClosingTheStreamAbortsIt) {
  ScriptedServer srv("");
  auto c = dialTcp(srv.address(), 2s);
  ASSERT_TRUE(c.ok());
  auto result = std::async(std::launch::async,
                           [&] { return clientHandshake(*c, srv.address(), anyKeyConfig()); });
  std::this_thread::sleep_for(50ms);
  (*c)->close();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  auto t = result.get();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().hasKind(ErrKind::closed)) << t.error().text();
}

// One unencrypted packet.
std::string packet(const Bytes& payload) {
  std::size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  Bytes p;
  WireWriter w(p);
  w.uint32(static_cast<std::uint32_t>(1 + payload.size() + padding));
  w.byte(static_cast<std::uint8_t>(padding));
  w.raw(payload);
  p.resize(p.size() + padding);
  return std::string(asText(p));
}

std::string message(std::uint8_t type, std::initializer_list<std::string_view> strings = {}) {
  Bytes b;
  WireWriter w(b);
  w.byte(type);
  for (auto s : strings) w.string(s);
  return packet(b);
}

std::string serverKexInit(bool strict, bool guess = false,
                          std::string kexFirst = "curve25519-sha256",
                          std::string cipher = "aes128-ctr") {
  KexInitMsg m;
  m.kex = {kexFirst, "curve25519-sha256"};
  if (strict) m.kex.emplace_back(kStrictKexServer);
  m.hostKey = {"ssh-ed25519"};
  m.cipherCS = m.cipherSC = {cipher};
  m.macCS = m.macSC = {"hmac-sha2-256"};
  m.compCS = m.compSC = {"none"};
  m.firstKexFollows = guess;
  return packet(encodeKexInit(m));
}

std::string disconnect(std::uint32_t code, std::string_view text) {
  Bytes b;
  WireWriter w(b);
  w.byte(kMsgDisconnect);
  w.uint32(code);
  w.string(text);
  w.string("");
  return packet(b);
}

const std::string kVersion = "SSH-2.0-Scripted_1.0\r\n";

struct BadServer {
  const char* name;
  std::string script;
  // The error must contain this; empty: the handshake must run into the
  // deadline instead (the input was acceptable).
  std::string want;
};

std::vector<BadServer> badServers() {
  std::string http;
  for (int i = 0; i < 100; ++i) http += "HTTP/1.1 400 Bad Request\r\n";
  return {
      {"NotSsh", http, "ssh: no SSH identification from the server in 64 lines"},
      {"OldProtocol", "SSH-1.5-Old\r\n", "ssh: unsupported protocol version \"SSH-1.5-Old\""},
      {"EndlessLine", std::string(5000, 'a') + "\n",
       "ssh: identification line longer than 1024 bytes"},
      {"ControlCharsInVersion", "SSH-2.0-evil\x1b[0m\r\n",
       "ssh: malformed server identification \"SSH-2.0-evil\\x1b[0m\""},
      {"HugePacketLength",
       kVersion + std::string("\xff\xff\xff\xff\x04", 5) + std::string(64, '\0'),
       "ssh: bad packet length 4294967295"},
      {"UnalignedPacketLength",
       kVersion + std::string("\x00\x00\x00\x0d\x04", 5) + std::string(64, '\0'),
       "ssh: bad packet length 13"},
      {"PaddingBeyondPacket",
       kVersion + std::string("\x00\x00\x00\x0c\x0b", 5) + std::string(64, '\0'),
       "ssh: bad padding length 11"},
      {"DisconnectTextIsMadeSafe", kVersion + disconnect(2, "\x1b[31mgo away\nnow"),
       "ssh: the server disconnected (protocol error, 2): \"\\x1b[31mgo away\\nnow\""},
      {"StrictKexWithMessageBeforeKexInit",
       kVersion + message(kMsgIgnore, {"x"}) + serverKexInit(true),
       "ssh: strict key exchange: messages came before the server's KEXINIT"},
      {"StrictKexWithIgnoreDuringKex", kVersion + serverKexInit(true) + message(kMsgIgnore, {"x"}),
       "ssh: unexpected message 2 during key exchange"},
      {"ServiceMessageDuringKex",
       kVersion + serverKexInit(false) + message(kMsgServiceAccept, {"ssh-userauth"}),
       "ssh: unexpected message 6 during key exchange"},
      {"NoCommonCipher", kVersion + serverKexInit(true, false, "curve25519-sha256", "3des-cbc"),
       "ssh: no common client-to-server cipher algorithm; the server offers \"3des-cbc\""},
      {"GarbledKexReply", kVersion + serverKexInit(true) + message(kMsgKexEcdhReply, {"junk"}),
       "ssh: malformed key exchange reply"},
      {"NewKeysBeforeReply", kVersion + serverKexInit(true) + message(kMsgNewKeys),
       "ssh: unexpected message 21 before the key exchange reply"},
      // Accepted input: IGNORE messages around a KEXINIT without strict
      // key exchange, and a wrongly guessed first kex packet, which is
      // dropped (this one would not even parse).
      {"IgnoreWithoutStrictKex",
       kVersion + message(kMsgIgnore, {"x"}) + serverKexInit(false) + message(kMsgIgnore, {"y"}),
       ""},
      {"WrongGuessIsDropped",
       kVersion + serverKexInit(true, true, "ecdh-sha2-nistp256") +
           message(kMsgKexEcdhReply, {"junk"}),
       ""},
      {"PreambleLinesBeforeVersion", "hello\r\nworld\n" + kVersion, ""},
  };
}

void PrintTo(const BadServer& b, std::ostream* os) {
  *os << b.name;
}

class Scripted : public ::testing::TestWithParam<BadServer> {};

TEST_P(Scripted, EndsTheHandshakeAsExpected) {
  const BadServer& c = GetParam();
  ScriptedServer srv(c.script);
  auto t = handshakeWith(srv.address(), 300ms);
  ASSERT_FALSE(t.ok());
  const std::string text = t.error().text();
  EXPECT_EQ(text.rfind("ssh: handshake failed: ", 0), 0u) << text;
  if (c.want.empty()) {
    EXPECT_TRUE(t.error().hasKind(ErrKind::timeout)) << text;
  } else {
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  for (char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "control character in " << text;
}

INSTANTIATE_TEST_SUITE_P(Handshake, Scripted, ::testing::ValuesIn(badServers()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drel::ssh
