// The handshake against scripted servers: the caller's time limit and the
// end of the stream bound it, every kind of bad server input ends it with a
// readable error, a server that waits for our KEXINIT gets it, and without
// strict key exchange we prefer the modes that prefix truncation cannot
// touch.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/kex.h"
#include "tests/ssh/scripted_server.h"
#include "tests/ssh/ssh_fixture.h"

namespace drel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::dialServer;
using testing::ScriptedServer;
using testing::TestLoop;

// A server that sends fixed bytes and then reads until the client ends the
// connection, or closes it itself after `closeAfter`.
class RawServer {
 public:
  // The listener is open before the thread starts, so address() can be used as soon as the
  // constructor returns. The server handles a single connection.
  explicit RawServer(std::string script, std::optional<Duration> closeAfter = {}) {
    auto l = test::listenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script), closeAfter] {
      auto c = listener_->accept();
      if (!c.ok()) return;
      // The member keeps the connection open after the thread has returned, until the destructor
      // closes it. It is written here without a lock, which is why the destructor joins before it
      // looks.
      conn_ = *c;
      if (!script.empty() && (*c)->write(asBytes(script))) return;
      // This path returns without setting ended_, so clientEnded() stays false for a server that
      // closes by itself.
      if (closeAfter) {
        std::this_thread::sleep_for(*closeAfter);
        (*c)->close();
        return;
      }
      // What the client sends is read and thrown away; reading serves only to notice the end of
      // the connection. The deadline is one fixed point in time, so the thread ends, and can be
      // joined, even if the client stays connected.
      std::uint8_t buf[4096];
      (*c)->setDeadline(Clock::now() + 10s);
      for (;;) {
        auto n = (*c)->read(buf);
        if (n.ok()) continue;
        // A timeout means that our own deadline passed with the client still there. Any other
        // error counts as the client having ended the connection.
        if (!n.error().is(errTimeout())) ended_.set_value();
        return;
      }
    });
  }
  ~RawServer() {
    // A thread still waiting in accept has to get out before join can return, so the listener is
    // closed first.
    listener_->close();
    thread_.join();
    if (conn_) conn_->close();
  }
  std::string address() const { return listener_->addr().address; }
  // Whether the client ended the connection within `wait`.
  bool clientEnded(Duration wait) {
    // Waiting does not consume the future, so this can be asked more than once.
    return endedFuture_.wait_for(wait) == std::future_status::ready;
  }

 private:
  std::unique_ptr<test::Listener> listener_;
  test::ConnPtr conn_;
  std::promise<void> ended_;
  // Members are initialized in the order they are declared, so this must stay below ended_.
  std::future<void> endedFuture_ = ended_.get_future();
  std::thread thread_;
};

ClientConfig anyKeyConfig() {
  ClientConfig cfg;
  cfg.user = "drel";
  cfg.password = [] { return std::string("secret"); };
  // Returning an empty Error accepts whatever key the server shows, so the failures in these tests
  // come from the server's script and not from the host key check.
  cfg.hostKeyCallback = [](std::string_view, const NetAddr&, const PublicKey&) { return Error{}; };
  return cfg;
}

TEST(Handshake, SilentServerIsAbandonedAtTheCallersLimit) {
  // With an empty script the server accepts and reads but sends nothing, not even its version
  // line.
  RawServer srv("");
  TestLoop loop;
  const auto start = Clock::now();
  auto t = loop.run(dialServer(srv.address(), anyKeyConfig(), 200ms));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "ssh: handshake failed: i/o timeout");
  EXPECT_GE(took, 200ms);
  // The upper bound is far above the 200 ms limit to leave room for a slow machine, yet still
  // shows that the limit ended the wait.
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(loop.idle()) << "the abandoned handshake left something waiting on the loop";
  EXPECT_TRUE(srv.clientEnded(3s)) << "the socket did not go with the abandoned handshake";
}

TEST(Handshake, ServerEndingTheStreamEndsIt) {
  // The version line is valid and the close comes after 50 ms. With a limit of 10 s, an end within
  // 3 s can only come from the stream.
  RawServer srv("SSH-2.0-Scripted_1.0\r\n", 50ms);
  TestLoop loop;
  const auto start = Clock::now();
  auto t = loop.run(dialServer(srv.address(), anyKeyConfig(), 10s));
  ASSERT_FALSE(t.ok());
  EXPECT_LT(Clock::now() - start, 3s) << "the handshake waited for its limit";
  EXPECT_TRUE(t.error().is(errEOF())) << t.error().text();
  EXPECT_EQ(t.error().text(), "ssh: handshake failed: EOF");
}

// One unencrypted packet.
std::string packet(const Bytes& payload) {
  // Length field, padding length, payload and padding together must fill a multiple of 8 bytes,
  // with at least 4 of padding. For a payload of 1 byte, 8 - 6 = 2 is too little, so it becomes 10
  // and the packet is 4 + 1 + 1 + 10 = 16 bytes.
  std::size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  Bytes p;
  WireWriter w(p);
  // The length does not count its own four bytes: in the example of 16 bytes it is 12.
  w.uint32(static_cast<std::uint32_t>(1 + payload.size() + padding));
  w.byte(static_cast<std::uint8_t>(padding));
  w.raw(payload);
  // Growing the buffer fills the padding with zeros. No MAC follows, since no keys are in use yet.
  p.resize(p.size() + padding);
  return std::string(asText(p));
}

std::string message(std::uint8_t type, std::initializer_list<std::string_view> strings = {}) {
  Bytes b;
  WireWriter w(b);
  w.byte(type);
  // Each string gets its length in front. Without strings the payload is the type byte alone,
  // which is all that NEWKEYS needs.
  for (auto s : strings) w.string(s);
  return packet(b);
}

std::string serverKexInit(bool strict, bool guess = false,
                          std::string kexFirst = "curve25519-sha256",
                          std::string cipher = "aes128-ctr") {
  KexInitMsg m;
  // A different kexFirst makes the server's guess wrong while curve25519 is still there to agree
  // on. With the default the name is simply listed twice.
  m.kex = {kexFirst, "curve25519-sha256"};
  // Strict key exchange is announced as one more name in the key exchange list, not as a field of
  // its own.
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
  // The empty string is the language tag that ends a disconnect message.
  w.string("");
  return packet(b);
}

const std::string kVersion = "SSH-2.0-Scripted_1.0\r\n";

struct BadServer {
  const char* name;
  std::string script;
  // The error must contain this; empty: the handshake must run into the
  // caller's limit instead (the input was acceptable).
  std::string want;
};

std::vector<BadServer> badServers() {
  std::string http;
  // A hundred lines are more than the 64 the client reads in search of a version line, so it gives
  // up on the count and not for lack of input.
  for (int i = 0; i < 100; ++i) http += "HTTP/1.1 400 Bad Request\r\n";
  // The raw packet headers are built with an explicit size because they contain zero bytes, which
  // would otherwise cut the string short. Length 13 makes 4 + 13 = 17 bytes, not a multiple of 8.
  // Length 12 is aligned, but 11 bytes of padding and the padding length byte leave 12 - 1 - 11 =
  // 0 for the payload. The 64 zeros behind them keep the client from merely waiting for more
  // input.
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

// GoogleTest finds this overload by the argument's type and prints the case by name instead of
// dumping the bytes of the struct.
void PrintTo(const BadServer& b, std::ostream* os) {
  *os << b.name;
}

class Scripted : public ::testing::TestWithParam<BadServer> {};

TEST_P(Scripted, EndsTheHandshakeAsExpected) {
  const BadServer& c = GetParam();
  RawServer srv(c.script);
  TestLoop loop;
  // After its script the server stays connected and silent. A client that accepted the input
  // therefore waits for the next message until these 300 ms are over, which is how the cases with
  // an empty want are recognized.
  auto t = loop.run(dialServer(srv.address(), anyKeyConfig(), 300ms));
  ASSERT_FALSE(t.ok());
  const std::string text = t.error().text();
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("ssh: handshake failed: ", 0), 0u) << text;
  if (c.want.empty()) {
    EXPECT_TRUE(t.error().is(errTimeout())) << text;
  } else {
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  // Server text ends up in the error, so raw control bytes must have been escaped on the way.
  // Where char is signed, bytes from 0x80 up are negative and fail here too.
  for (char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "control character in " << text;
}

// The case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Handshake, Scripted, ::testing::ValuesIn(badServers()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Handshake, ServerWaitingForOurKexInitGetsItAfterAboutASecond) {
  // This server holds its KEXINIT back until it has the client's. The client also waits at first,
  // because the order of its offer depends on whether the server announces strict key exchange, so
  // it has to stop waiting at some point or neither side would go on.
  auto srv = ScriptedServer::start({.kexInitAfterClient = true});
  ASSERT_TRUE(srv);
  TestLoop loop;
  auto t = loop.run(dialServer(srv->address(), srv->clientConfig()));
  ASSERT_TRUE(t.ok()) << t.error().text();
  (*t)->close(errConnClosed());
  // The server's record is read only after join, when the server has finished with it.
  const auto& seen = srv->join();
  EXPECT_EQ(seen.error, "");
  EXPECT_TRUE(seen.authenticated);
  EXPECT_GE(seen.kexInitDelay, 800ms);
  EXPECT_LT(seen.kexInitDelay, 5s);
}

// The order of our offer and what is agreed, with and without strict key
// exchange on the server's side.
struct OrderCase {
  const char* name;
  bool serverStrict;
  // The client's lists; empty: its defaults.
  std::vector<std::string> ciphers, macs;
  // What the server offers.
  std::vector<std::string> serverCiphers, serverMacs;
  // What must be agreed; "default" is the first of our default ciphers.
  std::string wantCipher, wantMac;
};

// The client's order decides: the first of its names that the server also has is agreed. This list
// deliberately puts AES-GCM behind others, so agreeing on aes128-gcm shows the client's preference
// and not the server's.
const std::vector<std::string> kServerCiphers = {"chacha20-poly1305@openssh.com", "aes256-ctr",
                                                 "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                                                 "aes128-ctr"};
const std::vector<std::string> kServerMacs = {"hmac-sha2-256-etm@openssh.com",
                                              "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256"};
// The same client list gives ChaCha20 with strict key exchange and AES-GCM without it, so the
// reordering also applies to a configured list.
const std::vector<std::string> kChaChaFirst = {"chacha20-poly1305@openssh.com",
                                               "aes128-gcm@openssh.com"};

// An empty wantMac goes with ciphers that authenticate by themselves, where no MAC is agreed. The
// MAC cases therefore offer only aes128-ctr. "StrictKexKeepsTheDefaults" relies on the first
// default cipher being one of the former.
const OrderCase kOrderCases[] = {
    {"StrictKexKeepsTheDefaults", true, {}, {}, kServerCiphers, kServerMacs, "default", ""},
    {"StrictKexKeepsChaChaFirst",
     true,
     kChaChaFirst,
     {},
     kServerCiphers,
     kServerMacs,
     "chacha20-poly1305@openssh.com",
     ""},
    {"StrictKexKeepsEtmFirst",
     true,
     {},
     {},
     {"aes128-ctr"},
     kServerMacs,
     "aes128-ctr",
     "hmac-sha2-256-etm@openssh.com"},
    {"WithoutStrictKexAesGcmLeads",
     false,
     {},
     {},
     kServerCiphers,
     kServerMacs,
     "aes128-gcm@openssh.com",
     ""},
    {"WithoutStrictKexAesGcmGoesBeforeChaCha",
     false,
     kChaChaFirst,
     {},
     kServerCiphers,
     kServerMacs,
     "aes128-gcm@openssh.com",
     ""},
    {"WithoutStrictKexPlainMacsLead",
     false,
     {},
     {},
     {"aes128-ctr"},
     kServerMacs,
     "aes128-ctr",
     "hmac-sha2-256"},
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

bool isGcm(const std::string& s) {
  return s.find("-gcm@") != std::string::npos;
}
bool isEtm(const std::string& s) {
  return s.find("-etm@") != std::string::npos;
}

// True when every name of `first` comes before every other name.
template <class Pred>
bool comesFirst(const std::vector<std::string>& l, Pred first) {
  // {gcm, gcm, ctr} passes and {ctr, gcm} does not. A list without any match passes as well, so
  // this checks order and not presence.
  return std::is_partitioned(l.begin(), l.end(), first);
}

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, FollowsTheServersStrictKex) {
  const OrderCase& c = GetParam();
  auto srv = ScriptedServer::start(
      {.strictKex = c.serverStrict, .ciphers = c.serverCiphers, .macs = c.serverMacs});
  ASSERT_TRUE(srv);
  ClientConfig cfg = srv->clientConfig();
  // Empty lists are passed on as they are and leave the client its defaults.
  cfg.ciphers = c.ciphers;
  cfg.macs = c.macs;
  TestLoop loop;
  auto t = loop.run(dialServer(srv->address(), cfg));
  ASSERT_TRUE(t.ok()) << t.error().text();
  // The agreed algorithms are copied out before the transport is closed.
  const Algorithms a = (*t)->algorithms();
  (*t)->close(errConnClosed());
  const auto& seen = srv->join();
  ASSERT_EQ(seen.error, "");

  // The default is looked up when the test runs, so a change in the default order does not have to
  // be repeated in the table.
  const std::string wantCipher =
      c.wantCipher == "default" ? defaultAlgorithms().ciphers.front() : c.wantCipher;
  EXPECT_EQ(a.cipherClientToServer, wantCipher);
  EXPECT_EQ(a.cipherServerToClient, wantCipher);
  EXPECT_EQ(a.macClientToServer, c.wantMac);
  EXPECT_EQ(a.strictKex, c.serverStrict);

  // Our offer: as configured with strict key exchange; otherwise AES-GCM
  // before everything, ChaCha20-Poly1305 last, MACs over the plaintext
  // before encrypt-then-MAC ones.
  const auto lists = chooseAlgorithms({}, {}, c.ciphers, c.macs);
  ASSERT_TRUE(lists.ok());
  const auto& offered = seen.clientKexInit;
  // With strict key exchange the offer must equal the chosen lists name by name. Without it only
  // the grouping is checked, so the order within a group is left open.
  if (c.serverStrict) {
    EXPECT_EQ(offered.cipherCS, lists->ciphers);
    EXPECT_EQ(offered.macCS, lists->macs);
  } else {
    EXPECT_TRUE(comesFirst(offered.cipherCS, isGcm)) << ::testing::PrintToString(offered.cipherCS);
    // This also requires ChaCha20 to be offered at all: it is moved to the end, not removed.
    EXPECT_EQ(offered.cipherCS.back(), "chacha20-poly1305@openssh.com");
    EXPECT_TRUE(comesFirst(offered.macCS, [](const std::string& m) { return !isEtm(m); }))
        << ::testing::PrintToString(offered.macCS);
  }
  // The client offers the same lists in both directions, so the checks on the client-to-server
  // lists cover the other direction too.
  EXPECT_EQ(offered.cipherSC, offered.cipherCS);
  EXPECT_EQ(offered.macSC, offered.macCS);
}

INSTANTIATE_TEST_SUITE_P(Handshake, Order, ::testing::ValuesIn(kOrderCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drel::ssh
