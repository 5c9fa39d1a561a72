// Each direction of a forwarded connection ends as TCP's does, end to end
// through a real sshd: the end of one side's stream reaches the other while
// the other direction goes on, both connections close once both directions
// have ended, and at once when either side fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "tests/sdk/stack.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::ConnPtr;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything the other side sends, then how the stream ended: "<eof>",
// "<error>", or "<timeout>" when it did not end within 5 s.
std::string readToEnd(test::Conn& c) {
  c.setReadDeadline(Clock::now() + 5s);
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (n.ok()) {
      out.append(reinterpret_cast<char*>(buf), *n);
      continue;
    }
    if (n.error().is(errEOF())) return out + "<eof>";
    if (n.error().is(errTimeout())) return out + "<timeout>";
    return out + "<error>";
  }
}

// A side's part: it gets its connection (dropping it closes it, with a
// reset when data it never read is waiting) and returns what it saw.
using Part = std::function<std::string(ConnPtr&)>;

// What a side must see: exactly the text, or, where the other side
// fails, an end of its stream that comes at once rather than at the
// time-out.
constexpr const char* kEndsAtOnce = "(an end at once)";

bool seen(const std::string& want, const std::string& saw) {
  if (want == kEndsAtOnce) return saw.ends_with("<eof>") || saw.ends_with("<error>");
  return saw == want;
}

struct Case {
  const char* name;
  Part publicSide;
  Part service;
  const char* publicSees;
  const char* serviceSees;
};

class HalfCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start sshd and create a user: run them as root";
  }
};

TEST_F(HalfCloseTest, EachDirectionEndsOnItsOwnAndAFailureEndsBoth) {
  Case cases[] = {
      {"the public side ends first: the service's answer still comes back",
       [](ConnPtr& c) {
         c->write(bytes("request"));
         c->closeWrite();
         return readToEnd(*c);
       },
       [](ConnPtr& c) {
         const std::string got = readToEnd(*c);
         c->write(bytes("answer"));
         return got;
       },
       "answer<eof>", "request<eof>"},
      {"the service ends first: the public side's data still reaches it",
       [](ConnPtr& c) {
         std::string saw = readToEnd(*c);
         c->write(bytes("late words"));
         c->closeWrite();
         return saw + readToEnd(*c);
       },
       [](ConnPtr& c) {
         c->write(bytes("greeting"));
         c->closeWrite();
         return readToEnd(*c);
       },
       "greeting<eof><eof>", "late words<eof>"},
      {"both end at once: each gets the other's data",
       [](ConnPtr& c) {
         c->write(bytes("from the public side"));
         c->closeWrite();
         return readToEnd(*c);
       },
       [](ConnPtr& c) {
         c->write(bytes("from the service"));
         c->closeWrite();
         return readToEnd(*c);
       },
       "from the service<eof>", "from the public side<eof>"},
      {"the public side ends, then the service fails: the public side sees the end at once",
       [](ConnPtr& c) {
         c->write(bytes("request"));
         c->closeWrite();
         return readToEnd(*c);
       },
       [](ConnPtr& c) {
         std::uint8_t b;
         c->read({&b, 1});
         // Gone with the rest of the request unread: a reset.
         c.reset();
         return std::string();
       },
       kEndsAtOnce, ""},
      {"the service ends, then the public side fails: the service sees the end at once",
       [](ConnPtr& c) {
         std::uint8_t b;
         c->read({&b, 1});
         // Gone with the rest of the greeting unread: a reset.
         c.reset();
         return std::string();
       },
       [](ConnPtr& c) {
         c->write(bytes("greeting"));
         c->closeWrite();
         return readToEnd(*c);
       },
       "", kEndsAtOnce},
  };

  auto listener = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto stack = test::Stack::start();
  ASSERT_TRUE(stack);
  test::EventLog log;
  test::Running run(*stack, log, (*listener)->addr().address, stack->tuning());
  ASSERT_TRUE(log.waitFor("connected")) << "events:" << log.describe();
  const std::string forward = stack->forwardAddress();

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<std::string> service = std::async(std::launch::async, [&] {
      auto conn = (*listener)->accept();
      if (!conn.ok()) return std::string("<no connection>");
      return c.service(*conn);
    });
    ConnPtr pub = test::publicConnect(forward);
    ASSERT_TRUE(pub);
    const std::string publicSaw = c.publicSide(pub);
    ASSERT_EQ(service.wait_for(10s), std::future_status::ready) << "the service's side hung";
    const std::string serviceSaw = service.get();
    EXPECT_TRUE(seen(c.publicSees, publicSaw))
        << "the public side saw " << publicSaw << ", not " << c.publicSees;
    EXPECT_TRUE(seen(c.serviceSees, serviceSaw))
        << "the service saw " << serviceSaw << ", not " << c.serviceSees;
  }
  EXPECT_EQ(log.count("reconnecting"), 0) << "events:" << log.describe();
  EXPECT_FALSE(run.stop());
}

}  // namespace
}  // namespace drel
