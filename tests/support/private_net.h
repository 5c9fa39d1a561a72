#pragma once
// Tests that need a network of their own: a name server they play, and the
// certainty that no lookup leaves the machine. Such a test runs again in a
// copy of the test binary, in network and mount namespaces of its own
// (util-linux's unshare): a loopback interface and nothing else, and
// /etc/resolv.conf replaced by the test's text.
//
//   TEST(Lookup, Something) {
//     if (test::rerunInPrivateNetwork("nameserver 127.0.0.1\n")) return;
//     ...  // runs in the copy only
//   }
//
// Needs root; without it the test fails.

#include <string>

namespace drel::test {

// In the test binary as started: runs the current test in the copy, adds a
// test failure (with the copy's output) unless it passed there, and
// returns true. In the copy: brings the loopback interface up, puts
// `resolvConf` in place and returns false, so the test goes on there.
bool rerunInPrivateNetwork(const std::string& resolvConf);

}  // namespace drel::test
