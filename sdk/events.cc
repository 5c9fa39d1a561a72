// The node's event stream: the remote command "events" writes one JSON
// object per line; "terminate" ends the tunnel, "session_expiring" is
// passed on as an event.

#include "sdk/base/json_read.h"
#include "sdk/tunnel_internal.h"

namespace drel {

namespace {

// A line may take this many bytes with its line feed.
constexpr std::size_t kMaxLine = 65536;

// Reads lines from a stream: a line feed ends a line, a carriage return
// right before it is dropped, a last line without line feed still counts.
class LineReader {
 public:
  explicit LineReader(Conn& in) : in_(in) { buf_.reserve(4096); }

  // The next line, or false at the end of the stream, on a read error, or
  // when a line is longer than the limit.
  bool next(std::string& line) {
    for (;;) {
      if (const auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        line.assign(buf_, 0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        dropCR(line);
        return true;
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) return false;
      if (ended_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        dropCR(line);
        return true;
      }
      std::uint8_t chunk[4096];
      const std::size_t room = std::min(sizeof chunk, kMaxLine - buf_.size());
      auto n = in_.read({chunk, room});
      if (!n.ok()) {
        if (!n.error().is(errEOF())) return false;
        ended_ = true;
        continue;
      }
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

 private:
  static void dropCR(std::string& s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }

  Conn& in_;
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

void readNodeEvents(Conn& out, const std::function<void(Error)>& fail,
                    const std::function<void(Event)>& emit) {
  LineReader lines(out);
  std::string line;
  while (lines.next(line)) {
    nodeEvent ev;
    if (ev.decode(line)) continue;
    if (ev.Type == "terminate") {
      fail(TerminatedError::make(ev.Reason));
      return;
    }
    if (ev.Type == "session_expiring") {
      Event e;
      e.Type = EventType(EventSessionExpiring);
      // Seconds beyond what a nanosecond count can hold saturate.
      constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000000000;
      e.ExpiresIn = std::chrono::seconds(std::clamp(ev.ExpiresIn, -kMaxSeconds, kMaxSeconds));
      emit(std::move(e));
    }
  }
}

void Tunnel::events(const std::shared_ptr<ssh::Client>& client, const FailFn& fail) {
  auto session = client->newSession();
  if (!session.ok()) return;
  std::unique_ptr<ssh::SessionChannel> ch = std::move(*session);
  auto out = ch->stdoutStream();
  if (out.ok() && !ch->start("events")) {
    readNodeEvents(**out, fail, [this](Event e) { emit(std::move(e)); });
  }
  ch->close();
}

}  // namespace drel
