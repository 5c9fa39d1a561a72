// The node's event stream on arbitrary bytes: readNodeEvents reads the
// stream in pieces of varying size, and what it reports must be what the
// plain reading of the stream gives: the lines cut at line feeds (one
// carriage return before it dropped, a last line without line feed kept),
// reading stopped by a line longer than 65,536 bytes with its line feed,
// each line decoded by nodeEvent::decode, "session_expiring" passed on and
// "terminate" handed to fail, after which nothing more is read.
//
// Input: one byte that picks the piece sizes, then the stream. In the
// stream, 0xFF hi lo c stands for the byte c repeated hi*256+lo times, so
// that lines around the length limit fit in a small input; the stream is
// cut at 68 KiB, room for one line at the limit and a few after it. A line
// feed is never repeated: tens of thousands of lines make an input slow
// without reaching anything new.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "sdk/base/json_write.h"
#include "sdk/node_events.h"

namespace {

using namespace drel;
using drel::fuzz::check;

constexpr std::size_t kMaxLine = 65536;

// Serves the stream in pieces: a small one (1 to 16 bytes) and a large one
// (331 to 4096 bytes) in turn, their sizes picked by the first input byte.
class StreamConn final : public Conn {
 public:
  StreamConn(std::string data, std::uint8_t pattern)
      : data_(std::move(data)), a_(1 + pattern % 16), b_(4096 - (pattern / 16) * 251) {}
  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) co_return errEOF();
    const std::size_t piece = (reads_++ % 2 == 0) ? a_ : b_;
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, piece});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Awaitable<Error> write(std::span<const std::uint8_t>) override { co_return Error{}; }
  Error close() override { return {}; }
  NetAddr localAddr() const override { return {"pipe", "events"}; }
  NetAddr remoteAddr() const override { return {"pipe", "node"}; }

 private:
  std::string data_;
  std::size_t a_, b_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

std::string expand(std::string_view in) {
  constexpr std::size_t kMaxStream = kMaxLine + 4096;
  std::string out;
  for (std::size_t i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
    if (in[i] == '\xff' && i + 3 < in.size() && in[i + 3] != '\n') {
      const auto count = static_cast<std::size_t>(static_cast<std::uint8_t>(in[i + 1])) << 8 |
                         static_cast<std::uint8_t>(in[i + 2]);
      out.append(std::min(count, kMaxStream - out.size()), in[i + 3]);
      i += 3;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The lines a reader must hand on, cut the plain way.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto lf = s.find('\n');
    const std::size_t taken = lf == std::string_view::npos ? s.size() : lf + 1;
    // A line that fills the whole buffer without its line feed is too long.
    if (lf == std::string_view::npos ? taken >= kMaxLine : taken > kMaxLine) break;
    std::string line(s.substr(0, lf));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    s.remove_prefix(taken);
  }
  return out;
}

struct Outcome {
  std::vector<Duration> expiring;  // ExpiresIn of every session_expiring event
  bool terminated = false;
  std::string reason;
};

Outcome expected(const std::vector<std::string>& ls) {
  Outcome o;
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000000000;
  for (const auto& l : ls) {
    // Only an object can name a type; anything else is skipped unread.
    const auto start = l.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || l[start] != '{') continue;
    nodeEvent ev;
    if (ev.decode(l)) continue;
    if (ev.Type == "terminate") {
      o.terminated = true;
      o.reason = ev.Reason;
      break;
    }
    if (ev.Type == "session_expiring") {
      o.expiring.push_back(
          std::chrono::seconds(std::clamp(ev.ExpiresIn, -kMaxSeconds, kMaxSeconds)));
    }
  }
  return o;
}

// One line on its own: what decodes is UTF-8 and survives our writer.
void roundTrip(std::string_view line) {
  nodeEvent a;
  if (a.decode(line)) return;
  check(drel::fuzz::validUTF8(a.Type) && drel::fuzz::validUTF8(a.Reason),
        "decoded text is valid UTF-8", a.Type + a.Reason);
  JSONWriter w;
  w.beginObject();
  w.field("type", a.Type);
  w.field("reason", a.Reason);
  w.field("expires_in", a.ExpiresIn);
  w.endObject();
  nodeEvent b;
  const Error err = b.decode(w.str());
  check(!err, "our own JSON of a decoded line decodes", err.text() + " in " + w.str());
  check(a.Type == b.Type && a.Reason == b.Reason && a.ExpiresIn == b.ExpiresIn,
        "a decoded line survives writing and reading", w.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  roundTrip(raw);

  const std::string stream = expand(raw);
  StreamConn conn(stream, data[0]);
  Outcome got;
  int fails = 0;
  const std::function<void(Error)> fail = [&](Error e) {
    ++fails;
    const auto* t = e.as<TerminatedError>();
    check(t != nullptr, "fail gets a TerminatedError", e.text());
    got.terminated = true;
    got.reason = t->Reason;
    check(e.text() == "drel: " + t->message(), "a termination's text", e.text());
  };
  const std::function<Awaitable<void>(Event)> emit = [&](Event e) -> Awaitable<void> {
    const std::string type(EventTypeName(e.Type));
    check(!got.terminated, "no event after a termination", type);
    check(e.Type == EventType::SessionExpiring, "only session_expiring is passed on", type);
    check(e.URL.empty() && e.Message.empty() && e.Reason.empty() && !e.Err &&
              e.RetryIn == Duration(0),
          "a session_expiring event carries only its time");
    got.expiring.push_back(e.ExpiresIn);
    co_return;
  };
  // The reader is a coroutine; everything it reads is here already, so
  // one run of the loop takes it to its end.
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, readNodeEvents(conn, fail, emit), [&](std::exception_ptr e) {
    check(!e, "the reader throws nothing");
    ended = true;
  });
  io.run();
  check(ended, "the reader reaches its end");
  check(fails <= 1, "fail is called at most once");

  const Outcome want = expected(lines(stream));
  check(got.terminated == want.terminated && got.reason == want.reason,
        "a terminate line ends the reading with its reason", got.reason + " / " + want.reason);
  check(got.expiring == want.expiring, "the session_expiring events, in order",
        std::to_string(got.expiring.size()) + " events, want " +
            std::to_string(want.expiring.size()));
  return 0;
}
