/*
 * Sends a plain HTTP request over TCP and returns the raw answer, headers included. httpExchange()
 * reports a failed dial or write as text in place of the answer.
 */
#include "tests/support/http_get.h"

#include "tests/support/net.h"

namespace drel::test {

using namespace std::chrono_literals;

namespace {

// With "Connection: close" the server ends the connection after its answer, so readAnswer() needs
// no length.
std::string getRequest(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

Error sendGet(Conn& conn, const std::string& host) {
  const std::string req = getRequest(host);
  return conn.write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
}

std::string readAnswer(Conn& conn, int maxReads) {
  std::string answer;
  std::uint8_t buf[4096];
  // maxReads limits the reads, each up to 4096 bytes. A failed read ends the loop but keeps what
  // came before.
  for (int i = 0; i < maxReads; ++i) {
    auto n = conn.read(buf);
    if (!n.ok()) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer;
}

std::string httpGet(const std::string& hostport, const std::string& host) {
  return httpExchange(hostport, getRequest(host));
}

std::string httpExchange(const std::string& hostport, const std::string& request) {
  auto c = dialTcp(hostport, 5s);
  if (!c.ok()) return "dial: " + c.error().text();
  ConnPtr conn = *c;
  conn->setDeadline(Clock::now() + 10s);
  if (Error e =
          conn->write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) {
    return "write: " + e.text();
  }
  std::string answer = readAnswer(*conn);
  conn->close();
  return answer;
}

}  // namespace drel::test
