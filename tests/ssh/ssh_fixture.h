#pragma once
// Helpers for tests that run our SSH client against the harness servers:
// the pinned host-key check, a configuration for a server, the handshake
// bounded in time as the library's dial bounds it, an event loop on the
// test's own thread, and a global-request round trip through a transport.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/loop.h"
#include "sdk/base/net.h"
#include "sdk/ssh/handshake.h"
#include "sdk/ssh/keys.h"
#include "sdk/ssh/transport.h"
#include "tests/support/loop.h"
#include "tests/support/servers.h"

namespace drel::ssh::testing {

using namespace std::chrono_literals;

// The pinned-key check: the offered key's blob must equal one of these
// authorized-keys lines' blobs.
HostKeyCallback pinned(const std::vector<std::string>& lines);

// User, password and a pinned check of the server's own keys.
ClientConfig configFor(const test::TestServer& srv);

// The handshake on `socket`, given up after `limit` the way the library's
// dial gives up: "ssh: handshake failed: i/o timeout".
Awaitable<Result<std::unique_ptr<Transport>>> handshakeWithin(Socket socket, std::string dialed,
                                                              ClientConfig cfg, Duration limit);

// Dials `address` and runs the handshake within `limit`.
Awaitable<Result<std::unique_ptr<Transport>>> dialServer(std::string address, ClientConfig cfg,
                                                         Duration limit = 10s);
inline Awaitable<Result<std::unique_ptr<Transport>>> dialServer(const test::TestServer& srv,
                                                                ClientConfig cfg,
                                                                Duration limit = 10s) {
  return dialServer(srv.address(), std::move(cfg), limit);
}

// A global request ("keepalive@openssh.com", want-reply) through the
// transport; returns the reply's message number (81 or 82). The server's
// own global requests are skipped. Before the write loop runs, the read
// writes the request out itself.
Awaitable<Result<int>> roundTrip(Transport& t);

// The global request message.
std::vector<std::uint8_t> keepaliveRequest();

// An event loop on the test's own thread, for tests whose other side is a
// process or a thread of its own. run() drives the loop until the
// coroutine returns (a hang fails the test and ends the binary); what was
// made on the loop stays there for the next run(), and coroutines started
// with spawn() go on whenever the loop runs. Declare it before the objects
// that live on it, and end their coroutines before the test ends.
class TestLoop {
 public:
  Executor executor() { return io_.get_executor(); }

  template <class T>
  T run(Awaitable<T> task, Duration limit = test::kLoopLimit) {
    auto f = spawn(std::move(task));
    return wait(f, limit);
  }

  // Runs the loop until the future is ready.
  template <class T>
  T wait(std::future<T>& f, Duration limit = test::kLoopLimit) {
    const auto end = Clock::now() + limit;
    while (f.wait_for(Duration::zero()) != std::future_status::ready) {
      if (Clock::now() >= end) {
        ADD_FAILURE() << "coroutine did not return";
        std::abort();  // its objects would hang the binary at exit
      }
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
    }
    return f.get();
  }

  template <class T>
  std::future<T> spawn(Awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // True when nothing waits on the loop: no timer, no socket operation,
  // no coroutine.
  bool idle() {
    io_.restart();
    io_.poll();
    return io_.stopped();
  }

 private:
  asio::io_context io_;
};

}  // namespace drel::ssh::testing
