// The transport's decoders on arbitrary bytes. The first byte picks what
// the rest feeds: the packet reader on raw bytes (plain or keyed), the
// packet reader on packets sealed with fixed keys (so that lengths,
// padding and payloads after decryption are reached), KEXINIT decoding and
// negotiation, public-key blobs and signatures, authorized-keys lines, or
// a whole client handshake against a "server" that sends the bytes.

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_input.h"
#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/packet.h"
#include "sdk/ssh/transport.h"

namespace {

using namespace drel;
using namespace drel::ssh;
using drel::fuzz::Input;

// Fixed keys for one direction of a cipher picked by `pick`; the MAC too
// for the ciphers that need one.
std::unique_ptr<PacketCipher> keyedCipher(std::uint8_t pick, bool sealing) {
  const auto& ciphers = defaultAlgorithms().ciphers;
  const auto& macs = defaultAlgorithms().macs;
  const std::string cipher = ciphers[pick % ciphers.size()];
  const std::string mac = isAeadCipher(cipher) ? "" : macs[(pick / 8) % macs.size()];
  const KeySizes k = keySizes(cipher, mac);
  DirectionKeys keys;
  keys.iv.assign(k.iv, 0x11);
  keys.key.assign(k.key, 0x22);
  keys.macKey.assign(k.macKey, 0x33);
  auto c = newCipher(cipher, mac, keys, sealing);
  return c.ok() ? std::move(*c) : nullptr;
}

// Feeds `stream` to a reader in pieces whose sizes the input picks, taking
// packets as they complete. Returns the payloads read.
std::vector<Bytes> readPackets(Input& in, ByteView stream, std::unique_ptr<PacketCipher> cipher) {
  PacketReader r;
  if (cipher) r.setCipher(std::move(cipher));
  std::vector<Bytes> got;
  std::size_t pos = 0;
  // Every round takes at least one byte of the stream.
  for (std::size_t i = 0; i <= stream.size() && pos < stream.size(); ++i) {
    auto space = r.space();
    if (space.empty()) __builtin_trap();
    const std::size_t n =
        std::min({space.size(), stream.size() - pos, std::size_t{1} + in.byte() * std::size_t{64}});
    std::memcpy(space.data(), stream.data() + pos, n);
    r.received(n);
    pos += n;
    for (;;) {
      ByteView payload;
      auto p = r.next(payload);
      if (!p.ok()) return got;
      if (!*p) break;
      if (payload.empty() || payload.size() > kMaxPacketLength) __builtin_trap();
      got.emplace_back(payload.begin(), payload.end());
    }
  }
  return got;
}

// Packets sealed with fixed keys: well-formed ones around payloads of the
// input, and forged ones whose plaintext (length and padding fields
// included) the input writes itself, sealed as they are. Every well-formed
// packet before the first forged one must come out unchanged.
void sealedPackets(Input& in) {
  const std::uint8_t pick = in.byte();
  auto sealer = keyedCipher(pick, true);
  if (!sealer) return;
  const std::size_t block = sealer->blockSize();
  Bytes stream;
  std::vector<Bytes> sent;
  bool forged = false;
  for (std::uint32_t seq = 0; !in.empty() && seq < 64; ++seq) {
    const bool forge = (in.byte() & 7) == 0;
    const Bytes body = in.bytes(in.byte() * 4 + in.byte());
    Bytes plain;
    if (forge || body.empty()) {
      forged = true;
      plain = body;
      plain.resize(std::max<std::size_t>(plain.size(), 16));
    } else {
      const std::size_t base = (sealer->lengthAligned() ? 5 : 1) + body.size();
      std::size_t pad = block - base % block;
      if (pad < 4) pad += block;
      plain.resize(5 + body.size() + pad);
      putUint32(plain.data(), static_cast<std::uint32_t>(plain.size() - 4));
      plain[4] = static_cast<std::uint8_t>(pad);
      std::copy(body.begin(), body.end(), plain.begin() + 5);
      if (!forged) sent.push_back(body);
    }
    const std::size_t at = stream.size();
    stream.resize(at + plain.size() + sealer->tagSize());
    std::copy(plain.begin(), plain.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    if (sealer->seal(seq, stream.data() + at, plain.size(), stream.data() + at + plain.size())) {
      return;
    }
  }
  const auto got = readPackets(in, stream, keyedCipher(pick, false));
  if (got.size() < sent.size()) __builtin_trap();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (got[i] != sent[i]) __builtin_trap();
  }
}

// A client handshake against a server that sends the input and hangs up.
void handshake(ByteView bytes) {
  asio::io_context io;
  auto [sock, peer] = fuzz::socketPair(io.get_executor());
  fuzz::writeAll(peer, bytes);
  ::shutdown(peer, SHUT_WR);
  ClientConfig cfg;
  cfg.user = "drel";
  cfg.password = [] { return std::string("pw"); };
  cfg.hostKeyCallback = [](std::string_view, const NetAddr&, const PublicKey&) { return Error{}; };
  asio::co_spawn(
      io,
      [](Socket s, ClientConfig c) -> Awaitable<void> {
        auto t = co_await clientHandshake(std::move(s), "fuzz:22", c);
        (void)t;
      }(std::move(sock), cfg),
      [](std::exception_ptr e) {
        if (e) __builtin_trap();
      });
  // Our writes go nowhere; the server's bytes run out, so it ends.
  fuzz::runDraining(io, peer);
  ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  switch (in.byte() % 7) {
    case 0: {
      const auto rest = in.rest();
      readPackets(in, rest, nullptr);
      break;
    }
    case 1: {
      const std::uint8_t pick = in.byte();
      const auto rest = in.rest();
      readPackets(in, rest, keyedCipher(pick, false));
      break;
    }
    case 2:
      sealedPackets(in);
      break;
    case 3: {
      auto m = decodeKexInit(in.rest());
      if (m.ok()) (void)negotiate(clientKexInit(defaultAlgorithms(), true), *m);
      break;
    }
    case 4: {
      // A blob, then a signature over a fixed text with it.
      const ByteView rest = in.rest();
      const std::size_t split = std::min<std::size_t>(rest.empty() ? 0 : rest[0], rest.size());
      auto k = PublicKey::parseBlob(rest.first(split));
      if (k.ok()) {
        static const std::uint8_t text[] = "exchange hash";
        for (const auto& alg : defaultAlgorithms().hostKey)
          (void)k->verify(alg, text, rest.subspan(split));
      }
      break;
    }
    case 5: {
      const ByteView rest = in.rest();
      auto k =
          PublicKey::parseAuthorizedKey({reinterpret_cast<const char*>(rest.data()), rest.size()});
      if (k.ok() && k->blob().empty()) __builtin_trap();
      break;
    }
    default:
      handshake(in.rest());
      break;
  }
  return 0;
}
