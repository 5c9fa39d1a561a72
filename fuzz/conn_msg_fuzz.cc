// Connection-layer decoders on arbitrary bytes: every message number, the
// forwarded-tcpip open data and the tcpip-forward reply. Views must stay
// inside the input, and a decoded message must survive re-encoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "sdk/ssh/msg.h"

namespace {

using namespace drel::ssh;

void within(std::span<const std::uint8_t> in, std::span<const std::uint8_t> view) {
  if (view.empty()) return;
  if (view.data() < in.data() || view.data() + view.size() > in.data() + in.size())
    __builtin_trap();
}

void within(std::span<const std::uint8_t> in, std::string_view view) {
  within(in, {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = msg::decode(in);
  if (m.ok()) {
    Bytes out;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, msg::GlobalRequest>) {
            within(in, v.name);
            within(in, v.data);
            msg::encodeGlobalRequest(out, v.name, v.wantReply, v.data);
          } else if constexpr (std::is_same_v<T, msg::ChannelOpen>) {
            within(in, v.type);
            within(in, v.data);
            msg::encodeChannelOpen(out, v.type, v.sender, v.window, v.maxPacket, v.data);
            if (auto f = msg::decodeForwardedTcpip(v.data); f.ok()) {
              within(in, f->connectedAddress);
              within(in, f->originAddress);
            }
          } else if constexpr (std::is_same_v<T, msg::ChannelRequest>) {
            within(in, v.type);
            within(in, v.data);
            msg::encodeChannelRequest(out, v.recipient, v.type, v.wantReply, v.data);
          } else if constexpr (std::is_same_v<T, msg::OpenFailure>) {
            within(in, v.description);
          } else if constexpr (std::is_same_v<T, msg::Data> ||
                               std::is_same_v<T, msg::ExtendedData>) {
            within(in, v.data);
          } else if constexpr (std::is_same_v<T, msg::RequestReply>) {
            within(in, v.data);
            (void)msg::decodeForwardPort(v.data);
          }
        },
        *m);
    // The re-encoding decodes again, to the same bytes once more (the
    // input may differ only in how it spelled a boolean).
    if (!out.empty()) {
      auto again = msg::decode(out);
      if (!again.ok() || again->index() != m->index() || out.size() != size) __builtin_trap();
    }
  }
  (void)msg::decodeForwardedTcpip(in);
  (void)msg::decodeForwardPort(in);
  return 0;
}
