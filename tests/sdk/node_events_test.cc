// Reading the node's event stream: lines, limits and decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sdk/node_events.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// What one run of the reader reported, in the order of its calls: events through `emit`, errors
// through `fail`.
struct Outcome {
  std::vector<Event> events;
  std::vector<Error> failures;
};

// The node's side: the stream in pieces of at most `piece` bytes, then its
// end.
class Stream final : public Conn {
 public:
  Stream(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // The end is reported only by a read that starts with nothing left, so the last bytes and the
    // end come in separate reads. An empty stream ends on the first read.
    if (pos_ == data_.size()) co_return errEOF();
    // The smallest of the three bounds wins: 100 bytes left, a 4096-byte buffer and a piece of 7
    // give 7. Capping by what is left also keeps `pos_` from passing the end of `data_`.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, piece_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Awaitable<Error> write(std::span<const std::uint8_t>) override {
    co_return Error::make("the node's event stream is read only");
  }
  Error close() override { return {}; }
  NetAddr localAddr() const override { return {"test", "events"}; }
  NetAddr remoteAddr() const override { return {"test", "node"}; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

Awaitable<void> readStream(Stream& in, Outcome& out) {
  // Both callbacks are locals of this coroutine, so they and their references to `out` stay valid
  // while `readNodeEvents` is suspended.
  const std::function<void(Error)> fail = [&out](Error e) { out.failures.push_back(e); };
  const std::function<Awaitable<void>(Event)> emit = [&out](Event e) -> Awaitable<void> {
    out.events.push_back(std::move(e));
    co_return;
  };
  co_await readNodeEvents(in, fail, emit);
}

// Feeds `stream` to the reader, in pieces of both a few bytes and many, and
// collects what it reports; both ways must report the same.
Outcome feed(const std::string& stream) {
  Outcome out[2];
  // Pieces of 7 split each longer line over several reads, while 4096 can bring several lines in
  // one read.
  const std::size_t pieces[2] = {7, 4096};
  for (int i = 0; i < 2; ++i) {
    Stream in(stream, pieces[i]);
    test::runLoop(readStream(in, out[i]));
  }
  // Only the counts of the two runs are compared. The contents a test checks are those of the
  // 4096-byte run.
  EXPECT_EQ(out[0].events.size(), out[1].events.size());
  EXPECT_EQ(out[0].failures.size(), out[1].failures.size());
  return out[1];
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
  // In order: a plain line, one ended by CR LF, keys in other letter case with a null, a missing
  // number, a negative one kept as it is, and a last line with no line feed and a lone surrogate
  // in an extra field.
  const Duration want[] = {600s, 30s, 0s, 0s, -5s, 7s};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(o.events[i].Type, EventType::SessionExpiring);
    EXPECT_EQ(o.events[i].ExpiresIn, want[i]) << i;
    EXPECT_TRUE(o.events[i].URL.empty() && o.events[i].Message.empty() && !o.events[i].Err);
  }
  EXPECT_TRUE(o.failures.empty());
}

TEST(NodeEvents, UndecodableAndUnknownLinesAreSkipped) {
  // A line counts as a whole: an object followed by a second one or by text yields nothing, not
  // even its valid first part. Keys may vary in case, but the value "Terminate" is not
  // "terminate".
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
  // The dropped lines carry other values, so 2 s shows that the last line was the one accepted,
  // and that reading went on past all the others.
  EXPECT_EQ(o.events[0].ExpiresIn, 2s);
  EXPECT_TRUE(o.failures.empty());
}

TEST(NodeEvents, TerminateFailsOnceAndStopsReading) {
  // Both lines fit in one 4096-byte piece, so the second may already have been read in when the
  // first ends the reading. It must still yield no event.
  const Outcome o = feed(
      "{\"type\":\"terminate\",\"reason\":\"deleted\"}\n"
      "{\"type\":\"session_expiring\",\"expires_in\":1}\n");
  ASSERT_EQ(o.failures.size(), 1u);
  const auto* te = o.failures[0].as<TerminatedError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Reason, "deleted");
  EXPECT_EQ(o.failures[0].text(), "drel: tunnel was deleted");
  EXPECT_TRUE(o.events.empty()) << "lines after terminate are never read";

  // Without a line feed, the end of the stream completes the line. A missing reason still makes a
  // `TerminatedError`, with an empty `Reason`.
  const Outcome noReason = feed("{\"type\":\"terminate\"}");
  ASSERT_EQ(noReason.failures.size(), 1u);
  EXPECT_EQ(noReason.failures[0].as<TerminatedError>()->Reason, "");
}

TEST(NodeEvents, LineLengthLimit) {
  // 65,535 bytes before the line feed are fine.
  std::string fits = "{\"type\":\"session_expiring\",\"expires_in\":3}";
  // The object is 42 bytes, so 65,493 spaces follow it. Trailing blanks are valid JSON, which
  // leaves the length as the only thing tested.
  fits += std::string(65535 - fits.size(), ' ');
  Outcome o = feed(fits + "\n" + "{\"type\":\"terminate\"}\n");
  ASSERT_EQ(o.events.size(), 1u);
  // The failure comes from the terminate line, which shows that reading continued after the
  // longest allowed line.
  EXPECT_EQ(o.failures.size(), 1u);

  // 65,536 bytes before the line feed end the reading: a terminate after
  // it is never seen.
  std::string tooLong(65536, ' ');
  o = feed(tooLong + "\n" + "{\"type\":\"terminate\"}\n");
  EXPECT_TRUE(o.events.empty());
  // The line over the limit is not reported as a failure itself: the reading just stops.
  EXPECT_TRUE(o.failures.empty());
}

}  // namespace
}  // namespace drel
