// The node's event stream: the remote command "events" writes one JSON
// object per line; "terminate" ends the tunnel, "session_expiring" is
// passed on as an event.

#include "sdk/node_events.h"

#include "sdk/base/json_read.h"
#include "sdk/ssh/channel_conn.h"
#include "sdk/ssh/command.h"

namespace drel {

namespace {

// A line may take this many bytes with its line feed.
constexpr std::size_t kMaxLine = 65536;

// Reads lines from a stream: a line feed ends a line, a carriage return
// right before it is dropped, a last line without line feed still counts.
class LineReader {
 public:
  explicit LineReader(Conn& in) : in_(in) {}

  // The next line, or false at the end of the stream, on a read error, or
  // when a line is longer than the limit.
  Awaitable<bool> next(std::string& line) {
    for (;;) {
      if (const auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        line.assign(buf_, 0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        dropCR(line);
        co_return true;
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) co_return false;
      if (ended_) {
        if (buf_.empty()) co_return false;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        dropCR(line);
        co_return true;
      }
      chunk_.resize(4096);
      const std::size_t room = std::min(chunk_.size(), kMaxLine - buf_.size());
      auto n = co_await in_.read({chunk_.data(), room});
      if (!n.ok()) {
        if (!n.error().is(errEOF())) co_return false;
        ended_ = true;
        continue;
      }
      buf_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
    }
  }

 private:
  static void dropCR(std::string& s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }

  Conn& in_;
  std::vector<std::uint8_t> chunk_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace

Error nodeEvent::decode(std::string_view line) {
  JSONReader r(line, "nodeEvent");
  r.read("type", Type);
  r.read("reason", Reason);
  r.read("expires_in", ExpiresIn);
  return r.error();
}

Awaitable<void> readNodeEvents(Conn& out, const std::function<void(Error)>& fail,
                               const std::function<Awaitable<void>(Event)>& emit) {
  LineReader lines(out);
  std::string line;
  while (co_await lines.next(line)) {
    // A blank line cannot decode: skipped without asking the decoder,
    // whose failures cost an exception each.
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    nodeEvent ev;
    if (ev.decode(line)) continue;
    if (ev.Type == "terminate") {
      fail(TerminatedError::make(ev.Reason));
      co_return;
    }
    if (ev.Type == "session_expiring") {
      Event e;
      e.Type = EventType::SessionExpiring;
      // Seconds beyond what a nanosecond count can hold saturate.
      constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000000000;
      e.ExpiresIn = std::chrono::seconds(std::clamp(ev.ExpiresIn, -kMaxSeconds, kMaxSeconds));
      co_await emit(std::move(e));
    }
  }
}

Awaitable<void> events(std::shared_ptr<Tunnel> t, ssh::Client& client,
                       std::function<void(Error)> fail) {
  auto opened = co_await within(client.openSession(), t->tuning.channelOpenTimeout);
  if (!opened.ok()) co_return;
  // The channel is closed on every way out, by its stream.
  ssh::ChannelConn out(std::move(*opened), client.transport().localAddr(),
                       client.transport().remoteAddr());
  if (co_await within(ssh::startCommand(*out.channel(), "events"), t->tuning.execTimeout)) {
    co_return;
  }
  // Named: GCC 12 destroys a closure made inside a co_await's expression
  // twice, which would let go of `t` once too often.
  const std::function<Awaitable<void>(Event)> emit = [t](Event e) { return t->emit(std::move(e)); };
  co_await readNodeEvents(out, fail, emit);
}

}  // namespace drel
