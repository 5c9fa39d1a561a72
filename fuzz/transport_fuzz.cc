// The transport's decoders on arbitrary bytes. The first byte picks what
// the rest feeds: the packet reader (plain or keyed), KEXINIT decoding and
// negotiation, public-key blobs and signatures, authorized-keys lines, or
// a whole client handshake against a "server" that sends the bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "sdk/ssh/algorithms.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/kex.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/packet.h"

namespace {

using namespace drel;
using namespace drel::ssh;

// Serves the input as what the peer sent; whatever we write is dropped.
class InputConn final : public Conn {
 public:
  explicit InputConn(std::span<const std::uint8_t> in) : in_(in) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == in_.size()) return errEOF();
    // Small pieces, so that reads that span several calls are covered.
    const std::size_t n = std::min({buf.size(), in_.size() - pos_, std::size_t{97}});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error write(std::span<const std::uint8_t>) override { return {}; }
  Error close() override { return {}; }
  NetAddr localAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  NetAddr remoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error setDeadline(Deadline) override { return {}; }
  Error setReadDeadline(Deadline) override { return {}; }
  Error setWriteDeadline(Deadline) override { return {}; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

void readPackets(std::span<const std::uint8_t> in, std::unique_ptr<PacketCipher> cipher) {
  InputConn conn(in);
  PacketReader r(conn);
  if (cipher) r.setCipher(std::move(cipher));
  Bytes payload;
  for (int i = 0; i < 64; ++i) {
    if (r.read(payload)) return;
    if (payload.empty() || payload.size() > kMaxPacketLength) __builtin_trap();
  }
}

std::unique_ptr<PacketCipher> keyedCipher(std::uint8_t pick) {
  const auto& ciphers = defaultAlgorithms().ciphers;
  const auto& macs = defaultAlgorithms().macs;
  const std::string cipher = ciphers[pick % ciphers.size()];
  const std::string mac = isAeadCipher(cipher) ? "" : macs[(pick / 8) % macs.size()];
  const KeySizes k = keySizes(cipher, mac);
  DirectionKeys keys;
  keys.iv.assign(k.iv, 0x11);
  keys.key.assign(k.key, 0x22);
  keys.macKey.assign(k.macKey, 0x33);
  auto c = newCipher(cipher, mac, keys, false);
  return c.ok() ? std::move(*c) : nullptr;
}

void handshake(std::span<const std::uint8_t> in) {
  ClientConfig cfg;
  cfg.user = "drel";
  cfg.password = [] { return std::string("pw"); };
  cfg.hostKeyCallback = [](std::string_view, const NetAddr&, const PublicKey&) { return Error{}; };
  auto t = clientHandshake(std::make_shared<InputConn>(in), "fuzz:22", cfg);
  (void)t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[0];
  const std::uint8_t arg = data[1];
  const std::span<const std::uint8_t> in(data + 2, size - 2);
  switch (pick % 6) {
    case 0:
      readPackets(in, nullptr);
      break;
    case 1:
      readPackets(in, keyedCipher(arg));
      break;
    case 2: {
      auto m = decodeKexInit(in);
      if (m.ok()) (void)negotiate(clientKexInit(defaultAlgorithms(), true), *m);
      break;
    }
    case 3: {
      // A blob, then a signature over a fixed text with it.
      const std::size_t split = std::min<std::size_t>(arg, in.size());
      auto k = PublicKey::parseBlob(in.first(split));
      if (k.ok()) {
        static const std::uint8_t text[] = "exchange hash";
        for (const auto& alg : defaultAlgorithms().hostKey)
          (void)k->verify(alg, text, in.subspan(split));
      }
      break;
    }
    case 4: {
      auto k = PublicKey::parseAuthorizedKey({reinterpret_cast<const char*>(in.data()), in.size()});
      if (k.ok() && k->blob().empty()) __builtin_trap();
      break;
    }
    default:
      handshake(in);
      break;
  }
  return 0;
}
