// The round trip by which channels size their windows: a sample that a
// queue lengthened (the peer's buffers filled by larger windows) must not
// raise it, or windows would grow with the queue they build.

#include <gtest/gtest.h>

#include "sdk/ssh/window.h"

namespace drel::ssh {
namespace {

using std::chrono::milliseconds;

TEST(RoundTrip, IsTheShortestRecentSample) {
  struct Step {
    int atMs;
    int sampleMs;
    int rttMs;
  };
  const Step steps[] = {
      {0, 80, 80},       {1000, 300, 80},                    // behind a queue
      {2000, 82, 80},    {3000, 79, 79},  {12000, 150, 79},  // within ten seconds of the shortest
      {14000, 200, 200},  // the shortest is too old: the path may have changed
      {15000, 90, 90},
  };
  RoundTrip rtt;
  EXPECT_FALSE(rtt.shortest()) << "a round trip before any sample";
  const TimePoint t0 = Clock::now();
  for (const Step& s : steps) {
    rtt.sample(milliseconds(s.sampleMs), t0 + milliseconds(s.atMs));
    ASSERT_TRUE(rtt.shortest());
    EXPECT_EQ(*rtt.shortest(), milliseconds(s.rttMs)) << "after the sample at " << s.atMs << " ms";
  }
}

}  // namespace
}  // namespace drel::ssh
