#include "sdk/base/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace drel {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, WriteReturnsOnlyWhenEverythingWasRead) {
  auto [a, b] = memPipe();
  std::atomic<bool> written{false};
  std::thread w([&] {
    const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(a->write(data));
    written = true;
  });
  std::uint8_t buf[4];
  EXPECT_EQ(*b->read(buf), 4u);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(written);
  EXPECT_EQ(*b->read(buf), 2u);
  w.join();
  EXPECT_TRUE(written);
}

TEST(Pipe, CloseGivesEndOfStreamAndRefusesWrites) {
  auto [a, b] = memPipe();
  std::thread r([&, b = b] {
    std::uint8_t buf[1];
    EXPECT_TRUE(b->read(buf).error().is(errEOF()));
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a->close());
  r.join();
  const std::uint8_t one = 1;
  EXPECT_TRUE(b->write({&one, 1}).is(errClosedPipe()));
  EXPECT_TRUE(a->write({&one, 1}).is(errClosedPipe()));
  EXPECT_TRUE(a->close().is(errClosedPipe()));
}

TEST(Pipe, DeadlinesApplyToWaitingReadsAndWrites) {
  auto [a, b] = memPipe();
  std::thread r([&, b = b] {
    std::uint8_t buf[1];
    EXPECT_TRUE(b->read(buf).error().is(errTimeout()));
  });
  std::this_thread::sleep_for(10ms);
  b->setReadDeadline(Clock::now() + 10ms);  // set while the read waits
  r.join();
  a->setWriteDeadline(Clock::now() + 10ms);
  const std::uint8_t one = 1;
  EXPECT_TRUE(a->write({&one, 1}).is(errTimeout()));
}

TEST(Copy, MovesEverythingUntilEndOfStream) {
  auto [a, b] = memPipe();
  auto [c, d] = memPipe();
  std::string payload(300000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  std::thread src([&, a = a] {
    a->write({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    a->close();
  });
  std::string got;
  std::thread sink([&, d = d] {
    std::uint8_t buf[1000];
    for (;;) {
      auto n = d->read(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  const CopyResult r = copyStream(*c, *b);
  c->close();
  src.join();
  sink.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.bytes, payload.size());
  EXPECT_EQ(got, payload);
}

}  // namespace
}  // namespace drel
