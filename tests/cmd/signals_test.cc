#include "cmd/drel-tiny/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/loop.h"

namespace drel::cli {
namespace {

using namespace std::chrono_literals;

// Counts the signals that reach the handling in place before a capture;
// without it, a signal that escaped the capture would end the test binary.
std::atomic<int> gOutside{0};
extern "C" void countOutside(int) {
  gOutside.fetch_add(1);
}

class SignalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gOutside = 0;
    struct sigaction sa {};
    sa.sa_handler = countOutside;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &sa, &oldInt_), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &sa, &oldTerm_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }

  // Sends the signal to the whole process, as a user or a supervisor does.
  static void send(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }

  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

TEST_F(SignalCaptureTest, FirstSignalEndsTheScopeLaterOnesAreSwallowed) {
  for (const int first : {SIGINT, SIGTERM}) {
    {
      SignalCapture capture(Scope::root());
      EXPECT_FALSE(capture.scope().ended());
      send(first);
      ASSERT_TRUE(test::waitEnded(capture.scope(), 5s)) << strsignal(first);
      EXPECT_TRUE(capture.signaled());
      EXPECT_TRUE(capture.scope().err().is(errCanceled()));
      send(SIGINT);
      send(SIGTERM);
      // Give the swallowed signals time to arrive; none may get through.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(gOutside.load(), 0);
    }
    // Released: the earlier handling is back.
    send(SIGINT);
    for (int i = 0; i < 500 && gOutside.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gOutside.exchange(0), 1) << strsignal(first);
  }
}

TEST_F(SignalCaptureTest, NoSignalNoEnd) {
  {
    SignalCapture first(Scope::root());
    send(SIGTERM);
    ASSERT_TRUE(test::waitEnded(first.scope(), 5s));
  }
  // Nothing left over from the earlier capture ends the next one.
  SignalCapture second(Scope::root());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.scope().ended());
  EXPECT_FALSE(second.signaled());
}

TEST_F(SignalCaptureTest, ParentEndsTheScopeWithoutASignal) {
  auto [parent, cancel] = Scope::root().withCancel();
  SignalCapture capture(parent);
  cancel();
  ASSERT_TRUE(test::waitEnded(capture.scope(), 5s));
  EXPECT_FALSE(capture.signaled());
}

}  // namespace
}  // namespace drel::cli
