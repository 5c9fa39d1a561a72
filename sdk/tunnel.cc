// The options' checks, the tunnel's state, its events and its stop.

#include "sdk/tunnel.h"

#include <cstdlib>

#include "sdk/base/text.h"
#include "sdk/base/utf8.h"

namespace drel {

#ifndef DREL_DEFAULT_SERVER_URL
#define DREL_DEFAULT_SERVER_URL "https://api.drel.dev"
#endif
const std::string_view DefaultServerURL = DREL_DEFAULT_SERVER_URL;

// The option wins over the environment. A given `getenv` replaces the process environment
// altogether, even when it returns an empty string.
std::string APIKeyOf(const Options& options,
                     const std::function<std::string(const std::string&)>& getenv) {
  if (!options.APIKey.empty()) return options.APIKey;
  if (getenv) return getenv("DREL_API_KEY");
  const char* v = std::getenv("DREL_API_KEY");
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

// Works on decoded code points because the controls from U+0080 to U+009F take two bytes in UTF-8:
// U+0085 arrives as C2 85. Invalid sequences are stepped over and don't count as controls.
bool hasControlCharacter(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.valid && (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

// Defaults are written into `o` before the checks that cover them, so the default URL and client
// name are checked as well. On an error, `o` keeps what was filled in up to then.
Error checkOptions(Options& o) {
  o.APIKey = APIKeyOf(o);
  if (o.APIKey.empty()) {
    return Error::make("drel: API key is required: set Options.APIKey or DREL_API_KEY");
  }
  if (o.Protocol != "http" && o.Protocol != "tcp") {
    return errorf("drel: unsupported protocol %q", {o.Protocol});
  }
  if (o.ServerURL.empty()) o.ServerURL = DefaultServerURL;
  if (Error e = checkServerURL(o.ServerURL)) return e;
  if (o.ClientName.empty()) o.ClientName = "drelkit/" + std::string(kSDKVersion);
  if (hasControlCharacter(o.ClientName)) {
    return Error::make("drel: ClientName must not contain control characters");
  }
  return {};
}

// The HTTP client and the event thread are built from the members `o` and `tuning`, since the
// parameters have been moved from by then. This relies on both being declared before `hc` and
// `events` in the class.
Tunnel::Tunnel(const Executor& e, Options opts, std::string to, TunnelTuning t,
               TunnelFigures figures)
    : ex(e),
      o(std::move(opts)),
      forwardsTo(std::move(to)),
      tuning(std::move(t)),
      hc(newHTTPClient(o.TLSConfig, tuning.http)),
      events(e, o.OnEvent, tuning.eventBacklog),
      figures_(std::move(figures)),
      stopChanged_(e) {}

Awaitable<void> Tunnel::emit(Event ev) {
  return events.deliver(std::move(ev));
}

StopRequest stopRequestFor(asio::cancellation_type type) {
  using asio::cancellation_type;
  // Tested first, so that the stronger request wins when several bits are set.
  if ((type & (cancellation_type::terminal | cancellation_type::partial)) !=
      cancellation_type::none) {
    return StopRequest::Now;
  }
  if ((type & cancellation_type::total) != cancellation_type::none) return StopRequest::Close;
  return StopRequest::None;
}

void Tunnel::ask(StopRequest r) {
  // Relies on the enumerators' order, None < Close < Now. A repeated or weaker request changes
  // nothing and wakes no one.
  if (r <= stop_) return;
  stop_ = r;
  stopChanged_.notifyAll();
}

Awaitable<StopRequest> Tunnel::stopAsked(StopRequest beyond) {
  // A wake-up alone isn't enough: a waiter with `beyond` at Close sleeps on until Now is asked.
  while (stop_ <= beyond) {
    co_await stopChanged_.wait();
    // Named: GCC 12 loses `this` in a coroutine that awaits among a
    // call's arguments.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cs)) co_return StopRequest::None;
  }
  co_return stop_;
}

Event Tunnel::wentUp(std::string url) {
  figures_.up();
  Event ev;
  // Read before everUp_ is set below; the other order would report the first session as a
  // reconnection.
  ev.Type = everUp_ ? EventType::Reconnected : EventType::Connected;
  ev.URL = std::move(url);
  everUp_ = true;
  return ev;
}

void Tunnel::lostSession(Error err) {
  // The figures take the error first, because the next line moves it away.
  figures_.error(err);
  lastErr_ = std::move(err);
}

}  // namespace drel
