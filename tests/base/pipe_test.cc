// The in-memory pipe and the stream copy, on one loop: no buffer, the ends'
// close semantics, and deadlines that reach waiting reads and writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/base/conn.h"
#include "tests/support/loop.h"

namespace drel {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that should end much sooner; it turns a hang into a failure message.
constexpr auto kBound = 2s;

// Only a view: the characters must stay alive until the write that uses them has ended.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The string is taken by value, so it lives in this coroutine's frame for as long as the write
// waits. The two references point into the caller, which has to join the task before it returns.
Awaitable<void> writeAndRecord(ConnPtr c, std::string data, bool& done, Error& err) {
  err = co_await c->write(bytes(data));
  done = true;
}

Awaitable<std::string> writeWaitsForTheReader() {
  const Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memPipe(ex);
  TaskGroup g(ex);
  bool written = false;
  Error err;
  g.spawn(writeAndRecord(a, "abcdef", written, err));
  // Smaller than the six bytes written, so one write needs two reads: four bytes, then two.
  std::uint8_t buf[4];
  auto n = co_await b->read(buf);
  if (!n.ok() || *n != 4)
    co_return "first read: " + (n.ok() ? std::to_string(*n) : n.error().text());
  if (std::string(buf, buf + 4) != "abcd") co_return "first read got the wrong bytes";
  co_await sleepFor(10ms);
  // The write may return only after the last byte is taken, and "ef" is still unread here.
  if (written) co_return "the write returned with two bytes unread";
  n = co_await b->read(buf);
  if (!n.ok() || *n != 2)
    co_return "second read: " + (n.ok() ? std::to_string(*n) : n.error().text());
  co_await g.join();
  if (!written || err) co_return "the write did not succeed: " + err.text();
  // Nothing is kept: the next read waits.
  auto more = co_await (b->read(buf) || sleepFor(10ms));
  if (more.index() != 1) co_return "a read found data nobody wrote";
  co_return "";
}

TEST(Pipe, WriteReturnsOnlyWhenEverythingWasRead) {
  EXPECT_EQ(test::runLoop(writeWaitsForTheReader()), "");
}

Awaitable<void> readAndRecord(ConnPtr c, Result<std::size_t>& got, bool& done) {
  std::uint8_t buf[8];
  got = co_await c->read(buf);
  done = true;
}

Awaitable<std::string> closeSemantics() {
  const Executor ex = co_await asio::this_coro::executor;
  const std::uint8_t one = 1;
  std::uint8_t buf[1];
  {
    // A waiting read sees the end of the stream when the other end closes.
    auto [a, b] = memPipe(ex);
    TaskGroup g(ex);
    // Starts as a success, so the check for EOF also fails if the task never stored a result.
    Result<std::size_t> got = std::size_t{0};
    bool done = false;
    g.spawn(readAndRecord(b, got, done));
    co_await sleepFor(5ms);
    if (done) co_return "a read returned with nothing written";
    if (Error e = a->close()) co_return "close: " + e.text();
    if (!co_await test::joinedWithin(g, kBound))
      co_return "the waiting read did not end at the close";
    // The two ends see a close differently. The peer reads EOF, as after a normal end of stream,
    // while the end that closed gets errClosedPipe from its own reads. Writes fail with
    // errClosedPipe on both.
    if (got.ok() || !got.error().is(errEOF())) co_return "read after close: not EOF";
    if (!(co_await b->write({&one, 1})).is(errClosedPipe())) co_return "write to a closed peer";
    if (!(co_await a->write({&one, 1})).is(errClosedPipe())) co_return "write on a closed end";
    auto own = co_await a->read(buf);
    if (own.ok() || !own.error().is(errClosedPipe())) co_return "read on a closed end";
    if (!a->close().is(errClosedPipe())) co_return "second close did not fail";
  }
  {
    // A waiting write fails when either end closes.
    for (const bool readerCloses : {false, true}) {
      auto [a, b] = memPipe(ex);
      TaskGroup g(ex);
      bool done = false;
      Error err;
      g.spawn(writeAndRecord(a, "data", done, err));
      co_await sleepFor(5ms);
      (readerCloses ? b : a)->close();
      if (!co_await test::joinedWithin(g, kBound))
        co_return "the waiting write did not end at the close";
      if (!err.is(errClosedPipe())) co_return "write ended with \"" + err.text() + "\"";
    }
  }
  {
    // Destroying an end closes it.
    auto [a, b] = memPipe(ex);
    // No task holds a copy of this pointer, so the reset gives up the end without a call to
    // close().
    a.reset();
    auto r = co_await b->read(buf);
    if (r.ok() || !r.error().is(errEOF())) co_return "read after the peer was destroyed";
  }
  co_return "";
}

TEST(Pipe, CloseEndsTheStreamAndRefusesWrites) {
  EXPECT_EQ(test::runLoop(closeSemantics()), "");
}

Awaitable<std::string> deadlinesReachWaitingCalls() {
  const Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memPipe(ex);
  TaskGroup g(ex);
  std::uint8_t buf[1];
  // Set while the read waits.
  Result<std::size_t> got = std::size_t{0};
  bool done = false;
  g.spawn(readAndRecord(b, got, done));
  co_await sleepFor(5ms);
  // Taken before the deadline is set, so a read that ends at the deadline can never measure less
  // than 10 ms.
  const auto t0 = Clock::now();
  b->setReadDeadline(after(10ms));
  if (!co_await test::joinedWithin(g, kBound))
    co_return "a waiting read outlived the deadline set while it waited";
  if (got.ok() || !got.error().is(errTimeout())) co_return "the waiting read did not time out";
  if (Clock::now() - t0 < 10ms) co_return "the read timed out before its deadline";
  // A passed deadline fails at once; a cleared one lets reads wait again.
  auto r = co_await b->read(buf);
  if (r.ok() || !r.error().is(errTimeout())) co_return "read after the deadline";
  // A deadline stays in force after it has passed, as the read above shows. It has to be cleared
  // here for the later read of "y" to work as well.
  b->setReadDeadline(std::nullopt);
  auto waits = co_await (b->read(buf) || sleepFor(10ms));
  if (waits.index() != 1) co_return "a read with the deadline cleared returned";
  // The same for a waiting write, through setDeadline.
  bool written = false;
  Error err;
  g.spawn(writeAndRecord(a, "x", written, err));
  co_await sleepFor(5ms);
  // setDeadline() has to reach the write that is already waiting. From here on this end is only
  // written to, so clearing the write deadline is enough afterwards.
  a->setDeadline(after(10ms));
  if (!co_await test::joinedWithin(g, kBound)) co_return "a waiting write outlived its deadline";
  if (!err.is(errTimeout())) co_return "the waiting write ended with \"" + err.text() + "\"";
  a->setWriteDeadline(std::nullopt);
  // The timed-out write took nothing back from the reader's side: the
  // stream still works.
  g.spawn(writeAndRecord(a, "y", written, err));
  // The buffer holds one byte. Had the timed-out "x" stayed in the pipe, it would arrive here in
  // place of "y".
  auto y = co_await b->read(buf);
  co_await g.join();
  if (!y.ok() || buf[0] != 'y' || err) co_return "the pipe did not work after a timeout";
  co_return "";
}

TEST(Pipe, DeadlinesReachReadsAndWritesAlreadyWaiting) {
  EXPECT_EQ(test::runLoop(deadlinesReachWaitingCalls()), "");
}

Awaitable<std::size_t> abandonedWrite(ConnPtr a) {
  // The bytes live in this frame, which is gone once the race is lost.
  std::string data = "abandoned";
  // Nobody reads, so the sleep wins and the result is 1. The write must be fully withdrawn by
  // then, because the pipe would otherwise keep a view of a string that dies with this frame.
  auto r = co_await (a->write(bytes(data)) || sleepFor(5ms));
  co_return r.index();
}

Awaitable<std::string> writeCancelledByARace() {
  const Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memPipe(ex);
  if (co_await abandonedWrite(a) != 1) co_return "the write won the race with nobody reading";
  TaskGroup g(ex);
  bool done = false;
  Error err;
  g.spawn(writeAndRecord(a, "kept", done, err));
  // Room for 16 bytes, more than "abandoned" and "kept" together (13), so leftovers of the first
  // write would show up in the comparison.
  std::uint8_t buf[16];
  auto n = co_await b->read(buf);
  co_await g.join();
  if (!n.ok()) co_return "read: " + n.error().text();
  const std::string got(buf, buf + *n);
  if (got != "kept") co_return "the reader got \"" + got + "\" of a withdrawn write";
  co_return "";
}

TEST(Pipe, WriteCancelledByARaceIsWithdrawn) {
  EXPECT_EQ(test::runLoop(writeCancelledByARace()), "");
}

Awaitable<std::string> oneWriteAtATime() {
  const Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memPipe(ex);
  // No reader exists yet, so an empty write that waited for one would hang here.
  if (Error e = co_await a->write({})) co_return "empty write: " + e.text();
  TaskGroup g(ex);
  bool done = false;
  Error err;
  g.spawn(writeAndRecord(a, "first", done, err));
  co_await sleepFor(5ms);
  // The first write is still waiting for a reader. The second must fail at once instead of
  // queueing behind it or mixing its bytes in.
  const Error second = co_await a->write(bytes("second"));
  if (second.text() != "io: concurrent write on pipe") co_return "second write: " + second.text();
  // Nobody reads "first", so closing the reader's end is what ends that write; without it the join
  // would not return. The addresses are checked after this, so they must still be available on a
  // closed end.
  b->close();
  co_await g.join();
  if (a->localAddr().network != "pipe" || b->remoteAddr().address != "pipe") {
    co_return "addresses are not \"pipe\"";
  }
  co_return "";
}

TEST(Pipe, EmptyWritesReturnAtOnceAndWritesDoNotOverlap) {
  EXPECT_EQ(test::runLoop(oneWriteAtATime()), "");
}

// The payload is a reference to a string in the test body, which outlives the loop's run. The
// close gives the copy its end of stream.
Awaitable<void> writeAllThenClose(ConnPtr c, const std::string& data) {
  co_await c->write(bytes(data));
  c->close();
}

Awaitable<void> readAll(ConnPtr c, std::string& got) {
  std::uint8_t buf[1000];
  for (;;) {
    auto n = co_await c->read(buf);
    // Any error ends the loop, EOF included. Lost data is noticed later, when the test compares
    // what was collected.
    if (!n.ok()) co_return;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The bytes go from the payload into a, out of b, through copyStream() into c, and out of d into
// got. Since the pipes keep nothing, all three stages have to run at the same time, hence the two
// tasks.
Awaitable<CopyResult> copyThroughTwoPipes(const std::string& payload, std::string& got) {
  const Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memPipe(ex);
  auto [c, d] = memPipe(ex);
  TaskGroup g(ex);
  g.spawn(writeAllThenClose(a, payload));
  g.spawn(readAll(d, got));
  const CopyResult r = co_await copyStream(*c, *b);
  // readAll() stops only when a read fails, so c has to be closed before the join.
  c->close();
  co_await g.join();
  co_return r;
}

TEST(Copy, MovesEverythingUntilEndOfStream) {
  std::string payload(300000, 'x');
  // Neighbouring bytes differ, and the pattern repeats only every 256 bytes: index 9 gives 279,
  // stored as 23. Most lost or swapped pieces therefore change the result, which a payload of
  // equal bytes would hide.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  std::string got;
  const CopyResult r = test::runLoop(copyThroughTwoPipes(payload, got));
  // The end of the source is the normal end of a copy, so it must not appear as an error.
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.bytes, payload.size());
  EXPECT_EQ(got, payload);
}

}  // namespace
}  // namespace drel
