// Reading the node's event stream: lines, limits and decoding.

#include <gtest/gtest.h>

#include "sdk/node_events.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::vector<Event> events;
  std::vector<Error> failures;
  bool writerBlocked = false;  // the reader stopped before taking everything
};

// The node's side: writes the whole stream, then closes its end.
Awaitable<void> writeStream(ConnPtr w, std::string stream, Outcome& out) {
  w->setWriteDeadline(Clock::now() + 2s);
  const Error e =
      co_await w->write({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
  out.writerBlocked = static_cast<bool>(e);
  w->close();
}

Awaitable<void> readStream(ConnPtr r, Outcome& out) {
  const std::function<void(Error)> fail = [&out](Error e) { out.failures.push_back(e); };
  const std::function<void(Event)> emit = [&out](Event e) { out.events.push_back(std::move(e)); };
  co_await readNodeEvents(*r, fail, emit);
  r->close();
}

Awaitable<void> feedOnLoop(std::string stream, Outcome& out) {
  auto [w, r] = memPipe(co_await asio::this_coro::executor);
  co_await (writeStream(w, std::move(stream), out) && readStream(r, out));
}

// Feeds `stream` to the reader through an in-memory pipe and collects what
// it reports.
Outcome feed(const std::string& stream) {
  Outcome out;
  test::runLoop(feedOnLoop(stream, out));
  return out;
}

TEST(NodeEvents, SessionExpiringLinesBecomeEventsInOrder) {
  const Outcome o = feed(
      "{\"type\":\"session_expiring\",\"expires_in\":600}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":30}\r\n"
      "{\"TYPE\":\"session_expiring\",\"Expires_In\":null}\n"
      "{\"type\":\"session_expiring\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":-5,\"extra\":[1,2]}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":7,\"note\":\"\\ud800\"}");
  ASSERT_EQ(o.events.size(), 6u);
  const Duration want[] = {600s, 30s, 0s, 0s, -5s, 7s};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(o.events[i].Type, "session_expiring");
    EXPECT_EQ(o.events[i].ExpiresIn, want[i]) << i;
    EXPECT_TRUE(o.events[i].URL.empty() && o.events[i].Message.empty() && !o.events[i].Err);
  }
  EXPECT_TRUE(o.failures.empty());
}

TEST(NodeEvents, UndecodableAndUnknownLinesAreSkipped) {
  const Outcome o = feed(
      "\n"
      "plain text\n"
      "[1,2]\n"
      "{\"type\":\"session_expiring\",\"expires_in\":1}{\"type\":\"terminate\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":1} trailing\n"
      "{\"type\":\"session_expiring\",\"expires_in\":\"600\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":600.5}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":6e2}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":99999999999999999999}\n"
      "{\"type\":\"Terminate\"}\n"
      "{\"type\":7}\n"
      "null\n"
      "{\"type\":\"heartbeat\"}\n"
      "\xef\xbb\xbf{\"type\":\"terminate\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":2}\n");
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].ExpiresIn, 2s);
  EXPECT_TRUE(o.failures.empty());
}

TEST(NodeEvents, TerminateFailsOnceAndStopsReading) {
  const Outcome o = feed(
      "{\"type\":\"terminate\",\"reason\":\"deleted\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":1}\n");
  ASSERT_EQ(o.failures.size(), 1u);
  const auto* te = o.failures[0].as<TerminatedError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Reason, "deleted");
  EXPECT_EQ(o.failures[0].text(), "drel: tunnel was deleted");
  EXPECT_TRUE(o.events.empty()) << "lines after terminate are never read";

  const Outcome noReason = feed("{\"type\":\"terminate\"}");
  ASSERT_EQ(noReason.failures.size(), 1u);
  EXPECT_EQ(noReason.failures[0].as<TerminatedError>()->Reason, "");
}

TEST(NodeEvents, LineLengthLimit) {
  // 65,535 bytes before the line feed are fine.
  std::string fits = "{\"type\":\"session_expiring\",\"expires_in\":3}";
  fits += std::string(65535 - fits.size(), ' ');
  Outcome o = feed(fits + "\n" + "{\"type\":\"terminate\"}\n");
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.failures.size(), 1u);

  // 65,536 bytes before the line feed end the reading: a terminate after
  // it is never seen.
  std::string tooLong(65536, ' ');
  o = feed(tooLong + "\n" + "{\"type\":\"terminate\"}\n");
  EXPECT_TRUE(o.events.empty());
  EXPECT_TRUE(o.failures.empty());
}

}  // namespace
}  // namespace drel
