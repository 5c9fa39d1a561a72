#pragma once
// A public client's plain HTTP request: GET / with the given Host and
// "Connection: close", answered within 10 s.

#include <string>

#include "tests/support/net.h"

namespace drel::test {

// Sends GET / with the given Host and "Connection: close".
Error sendGet(Conn& conn, const std::string& host);

// What the peer sends until it ends the stream or a read fails, in at
// most `maxReads` reads.
std::string readAnswer(Conn& conn, int maxReads = 1000);

// The whole answer from `hostport` ("127.0.0.1:PORT"), headers included; on a
// failure to connect or send, a text that starts with "dial: " or "write: ".
std::string httpGet(const std::string& hostport, const std::string& host);

// The same for a request of the caller's, sent as it stands.
std::string httpExchange(const std::string& hostport, const std::string& request);

}  // namespace drel::test
