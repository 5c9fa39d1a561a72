#pragma once
// tinyproxy on 127.0.0.1 with a free port, for tests of proxy use.
//
// A client never proxies "localhost" or loopback addresses, so a proxied
// test server needs a name of its own. tinyproxy runs in a mount namespace
// of its own in which /etc/hosts is bind-mounted over by a copy that maps
// the given names to 127.0.0.1: the proxy resolves them to the test server,
// while the rest of the machine, the test process included, sees nothing
// change, and nothing needs restoring when the proxy ends.
//
// Needs root (for the namespace) and the tinyproxy package; without them
// start() fails. The proxy adds "Via: 1.1 drel-test-proxy (tinyproxy/...)"
// to the requests it forwards and logs every request, CONNECT included.

#include <memory>
#include <string>
#include <vector>

#include <drel/error.h>
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {

class TinyProxy {
 public:
  static Result<std::unique_ptr<TinyProxy>> start(const std::vector<std::string>& names);

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }
  // tinyproxy's log so far.
  std::string log() const;

  // The name the proxy gives itself in Via headers.
  static constexpr const char* kViaName = "drel-test-proxy";

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace drel::test
