#include "sdk/base/socket.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace drel {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string readAll(Conn& c, std::size_t n) {
  std::string out;
  std::uint8_t buf[256];
  while (out.size() < n) {
    auto r = c.read({buf, std::min(sizeof buf, n - out.size())});
    if (!r.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

TEST(HostPort, SplitAndJoin) {
  auto a = splitHostPort("[::1]:8080");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, "::1");
  EXPECT_EQ(a->second, "8080");
  EXPECT_EQ(splitHostPort(":80")->first, "");
  EXPECT_FALSE(splitHostPort("localhost").ok());
  EXPECT_FALSE(splitHostPort("::1:80").ok());
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
}

TEST(Tcp, EchoBothWaysAndEndOfStream) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] {
    auto c = (*l)->accept();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(readAll(**c, 5), "hello");
    EXPECT_FALSE((**c).write(bytes("world")));
    (**c).close();
  });
  auto c = dialTcp((*l)->addr().address, 1s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((**c).remoteAddr().address, (*l)->addr().address);
  EXPECT_FALSE((**c).write(bytes("hello")));
  EXPECT_EQ(readAll(**c, 5), "world");
  std::uint8_t b;
  auto r = (**c).read({&b, 1});
  EXPECT_TRUE(r.error().is(errEOF()));
  server.join();
}

TEST(Tcp, RefusedPortNamesTheAddress) {
  auto l = listenTcp("127.0.0.1:0");
  const std::string addr = (*l)->addr().address;
  (*l)->close();
  l->reset();
  auto c = dialTcp(addr, 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: Connection refused");
}

TEST(Tcp, ClosedListenerRefusesAtOnce) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->addr().address;
  (*l)->close();  // the object itself stays
  auto c = dialTcp(addr, 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: Connection refused");
  auto a = (*l)->accept();
  EXPECT_FALSE(a.ok());
}

TEST(Tcp, ReadDeadlineAndCloseUnblockReads) {
  auto l = listenTcp("127.0.0.1:0");
  auto c = dialTcp((*l)->addr().address, 1s);
  auto peer = (*l)->accept();
  ASSERT_TRUE(c.ok() && peer.ok());
  (**c).setReadDeadline(Clock::now() + 20ms);
  std::uint8_t b;
  EXPECT_TRUE((**c).read({&b, 1}).error().is(errTimeout()));
  (**c).setReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (**c).close();
  });
  EXPECT_TRUE((**c).read({&b, 1}).error().is(errConnClosed()));
  closer.join();
  // The peer sees the end of the stream.
  EXPECT_TRUE((**peer).read({&b, 1}).error().is(errEOF()));
}

TEST(Tcp, ScopeEndAbandonsDial) {
  // A listener whose backlog is full never completes new handshakes on
  // some kernels; instead dial an unroutable-but-local trick is not
  // portable, so cancel before dialling and check the error chain.
  auto [s, cancel] = Scope::root().withCancel();
  cancel();
  auto c = dialTcp("127.0.0.1:9", 1s, &s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(errCanceled()));
}

TEST(Unix, DialAndMissingSocket) {
  const std::string path = "/tmp/drel-test-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto l = listenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] {
    auto c = (*l)->accept();
    ASSERT_TRUE(c.ok());
    (**c).write(bytes("hi"));
  });
  auto c = dialUnix(path, 1s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readAll(**c, 2), "hi");
  server.join();
  (*l)->close();
  auto missing = dialUnix(path, 1s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "dial unix " + path + ": connect: No such file or directory");
}

// sun_path holds 108 bytes: a path of 107 fits without its NUL, one of 108
// must be refused rather than cut short.
TEST(Unix, PathLengthLimit) {
  std::string fits = "/tmp/drel-test-" + std::to_string(::getpid()) + "-";
  fits.resize(sizeof(sockaddr_un{}.sun_path) - 1, 'x');
  ::unlink(fits.c_str());
  auto l = listenUnix(fits);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->addr().address, fits);
  auto c = dialUnix(fits, 1s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->remoteAddr().address, fits);
  auto served = (*l)->accept();
  ASSERT_TRUE(served.ok());
  ASSERT_FALSE((*c)->write(bytes("full path")));
  EXPECT_EQ(readAll(**served, 9), "full path");
  (*c)->close();
  (*served)->close();
  (*l)->close();
  EXPECT_NE(::access(fits.c_str(), F_OK), 0) << "the listener removes its socket file";

  const std::string tooLong = fits + "x";
  auto tl = listenUnix(tooLong);
  ASSERT_FALSE(tl.ok());
  EXPECT_EQ(tl.error().text(), "listen unix " + tooLong + ": path too long");
  auto td = dialUnix(tooLong, 1s);
  ASSERT_FALSE(td.ok());
  EXPECT_EQ(td.error().text(), "dial unix " + tooLong + ": path too long");
  EXPECT_NE(::access(tooLong.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace drel
