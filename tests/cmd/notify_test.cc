// The run command under a service manager: what reaches the notification
// socket named in $NOTIFY_SOCKET, and that a run without a usable one is
// the same as before.

#include "cmd/drel-tiny/notify.h"

#include <gtest/gtest.h>

#include "cmd/drel-tiny/run.h"
#include "fake_process.h"
#include "sdk/base/loop.h"
#include "sdk/tunnel_stats.h"
#include "tests/support/notify_socket.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;
using test::NotifySocket;

// Builds the event a test tunnel reports. Message and ExpiresIn are tied to the type rather than
// passed in, so a Banner carries "Welcome" and a SessionExpiring five minutes, the values that
// kPrinted spells out.
Event event(EventType type, std::string url = "", Error err = {}, Duration retry = {}) {
  Event e;
  e.Type = type;
  e.URL = std::move(url);
  e.Err = std::move(err);
  e.RetryIn = retry;
  if (type == EventType::Banner) e.Message = "Welcome";
  if (type == EventType::SessionExpiring) e.ExpiresIn = 5min;
  return e;
}

// A tunnel's life as the library reports it and counts it, then its end
// with `outcome`.
Awaitable<Error> lifeOf(Options o, Error outcome) {
  // The counts in the status texts come from o.Stats, so the figures must be attached to the same
  // object that the run put in the options. A failed attach ends the tunnel with that error before
  // any event.
  auto figures = TunnelFigures::attach(o.Stats);
  if (!figures.ok()) co_return figures.error();
  // A banner comes before the connection is up and must not announce readiness: the first expected
  // message belongs to the Connected event below.
  o.OnEvent(event(EventType::Banner));
  figures->up();
  o.OnEvent(event(EventType::Connected, "https://demo.drel.test"));
  o.OnEvent(event(EventType::LocalError, "", Error::make("dial tcp 127.0.0.1:3000: refused")));
  // Counted before the event is reported, because the status sent for that event already has to
  // read "1 reconnect". Swapping the two lines would leave the count one behind.
  figures->retry();
  o.OnEvent(event(EventType::Reconnecting, "", Error::make("drel: keepalive timeout"), 1250ms));
  figures->retry();
  // The line breaks test escaping. The notification protocol separates its assignments by
  // newlines, so a raw one would cut the STATUS text short and start another assignment.
  o.OnEvent(event(EventType::Reconnecting, "", Error::make("drel: one\ntwo\r\nthree"), 2s));
  o.OnEvent(event(EventType::SessionExpiring));
  // Coming up again leaves the number of reconnects alone: the two retry() calls made it 2, and
  // the last status still says 2.
  figures->up();
  o.OnEvent(event(EventType::Reconnected, "https://demo.drel.test"));
  co_return outcome;
}

// Ends without attaching figures or reporting an event, so whatever the manager receives comes
// from the end of the run alone.
Awaitable<Error> refusedAtOnce() {
  co_return Error::make("drel: the key was refused");
}

// The lambda is no coroutine itself; it calls lifeOf, which takes its arguments by value and keeps
// them in its own frame. Were the lambda the coroutine, a resumed body would read `outcome`
// through the closure, which might be gone by then.
ForwardFn tunnelLife(Error outcome) {
  return [outcome](std::string, Options o) { return lifeOf(std::move(o), outcome); };
}

// One line for each of the seven events of lifeOf, in order. The 1250 ms delay shows as 1.3s, and
// the line breaks in the second error appear as backslash escapes.
const std::string kPrinted =
    "Welcome\n"
    "Forwarding https://demo.drel.test -> 127.0.0.1:3000\n"
    "Local service unavailable: dial tcp 127.0.0.1:3000: refused\n"
    "Connection error (drel: keepalive timeout), retry in 1.3s\n"
    "Connection error (drel: one\\ntwo\\r\\nthree), retry in 2s\n"
    "Session expires in 5m0s\n"
    "Forwarding https://demo.drel.test -> 127.0.0.1:3000\n";

TEST(ServiceNotify, ReadyOnConnectStatusOnEachConnectionEventStoppingAtTheEnd) {
  const struct {
    const char* name;
    NotifySocket::Kind kind;
    const char* logFormat;
  } cases[] = {
      {"file system socket, text", NotifySocket::Kind::path, "text"},
      {"abstract socket, text", NotifySocket::Kind::abstract, "text"},
      {"abstract socket, JSON", NotifySocket::Kind::abstract, "json"},
  };
  // Seven events give four status messages: the banner, the local error and the expiry notice send
  // none. READY=1 shares a message with the first status and is not repeated on Reconnected;
  // STOPPING=1 follows once the tunnel has ended.
  const std::vector<std::string> expected = {
      "READY=1\nSTATUS=Forwarding https://demo.drel.test -> 127.0.0.1:3000 (0 connections open, "
      "0 reconnects)",
      "STATUS=Connection error (drel: keepalive timeout), retry in 1.3s (0 connections open, 1 "
      "reconnect)",
      "STATUS=Connection error (drel: one\\ntwo\\r\\nthree), retry in 2s (0 connections open, 2 "
      "reconnects)",
      "STATUS=Forwarding https://demo.drel.test -> 127.0.0.1:3000 (0 connections open, 2 "
      "reconnects)",
      "STOPPING=1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = NotifySocket::open(c.kind);
    ASSERT_TRUE(manager.ok()) << manager.error().text();
    FakeProcess fp;
    fp.env = {{"DREL_API_KEY", "k"},
              {"DREL_LOG_FORMAT", c.logFormat},
              {"NOTIFY_SOCKET", (*manager)->address()}};
    EXPECT_EQ(run("http", {"3000"}, fp.process(), tunnelLife(Error{})), 0);
    // Read after run() has returned, so the final message is included. Comparing the whole list
    // also catches extra, repeated or reordered messages.
    EXPECT_EQ((*manager)->pending(), expected);
    // The printer still gets every event.
    const bool json = std::string_view(c.logFormat) == "json";
    // JSON lines go to the output stream, text to the error stream. Seven writes means one for
    // each event and nothing added by the notifications.
    EXPECT_EQ(json ? fp.outWrites.size() : fp.errWrites.size(), 7u) << fp.out << fp.err;
    if (!json) {
      EXPECT_EQ(fp.err, kPrinted);
    }
  }
}

// Connected, then a hundred connections open at once, then all but one
// close; the status follows each burst with one message.
Awaitable<Error> busyLife(Options o) {
  auto figures = TunnelFigures::attach(o.Stats);
  if (!figures.ok()) co_return figures.error();
  figures->up();
  o.OnEvent(event(EventType::Connected, "https://demo.drel.test"));
  // Nothing suspends inside the loop, so other work on the same loop sees the count go from 0 to
  // 100 in one step.
  for (int i = 0; i < 100; ++i) figures->accepted();
  // Far longer than the 20 ms the test passes below, so the status for 100 goes out before the
  // closing burst starts. Without this pause the two bursts could merge into one message.
  co_await sleepFor(300ms);
  // 100 - 99 leaves one open, which also checks the singular "1 connection open".
  for (int i = 0; i < 99; ++i) figures->closed();
  co_await sleepFor(300ms);
  co_return Error{};
}

TEST(ServiceNotify, StatusFollowsTheCountsBetweenEventsOncePerBurst) {
  auto manager = NotifySocket::open(NotifySocket::Kind::abstract);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  FakeProcess fp;
  fp.env = {{"DREL_API_KEY", "k"}, {"NOTIFY_SOCKET", (*manager)->address()}};
  // Set up and run in two steps, unlike the other tests, so that the test can wrap the tunnel
  // itself with a short interval. The wrapper gets setup.options.Stats, the object busyLife counts
  // into.
  const RunSetup setup = setUpRun("http", {"3000"}, fp.process());
  ASSERT_TRUE(setup.ready) << fp.err;
  const ForwardFn busy = [](std::string, Options o) { return busyLife(std::move(o)); };
  EXPECT_EQ(runTunnel(setup, notifyingForward(busy, fp.process().getenv, setup.options.Stats, 20ms),
                      fp.process()),
            0);
  const std::string line = "Forwarding https://demo.drel.test -> 127.0.0.1:3000";
  EXPECT_EQ((*manager)->pending(),
            (std::vector<std::string>{
                "READY=1\nSTATUS=" + line + " (0 connections open, 0 reconnects)",
                "STATUS=" + line + " (100 connections open, 0 reconnects)",
                "STATUS=" + line + " (1 connection open, 0 reconnects)",
                "STOPPING=1",
            }));
}

TEST(ServiceNotify, FailedRunStillAnnouncesStopping) {
  auto manager = NotifySocket::open(NotifySocket::Kind::abstract);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  FakeProcess fp;
  fp.env = {{"DREL_API_KEY", "k"}, {"NOTIFY_SOCKET", (*manager)->address()}};
  const ForwardFn refused = [](std::string, Options) { return refusedAtOnce(); };
  EXPECT_EQ(run("http", {"3000"}, fp.process(), refused), 1);
  // No Connected event was reported, so READY=1 must be absent.
  EXPECT_EQ((*manager)->pending(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(fp.err, "Error: drel: the key was refused\n");
}

TEST(ServiceNotify, WithoutAUsableSocketTheRunIsUnchanged) {
  // nullopt leaves the variable unset, while the empty string sets it to nothing; both count as
  // having no socket.
  const std::optional<std::string> sockets[] = {
      std::nullopt,
      "",
      "/nonexistent/drel-notify",   // nobody listens
      "relative/notify",            // neither a path nor an abstract name
      "vsock:2:1234",               // another kind of socket
      "/" + std::string(200, 'x'),  // longer than a socket address holds
  };
  for (const Error& outcome : {Error{}, Error::make("drel: boom")}) {
    for (const auto& socket : sockets) {
      SCOPED_TRACE(socket.value_or("(unset)"));
      FakeProcess fp;
      fp.env = {{"DREL_API_KEY", "k"}};
      if (socket) fp.env["NOTIFY_SOCKET"] = *socket;
      EXPECT_EQ(run("http", {"3000"}, fp.process(), tunnelLife(outcome)), outcome ? 1 : 0);
      // The whole error stream is compared, so even a warning about the unusable socket would fail
      // the test.
      EXPECT_EQ(fp.err, kPrinted + (outcome ? "Error: drel: boom\n" : ""));
      EXPECT_EQ(fp.out, "");
    }
  }
}

}  // namespace
}  // namespace drel::cli
