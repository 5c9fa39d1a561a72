#include "tests/support/http_get.h"

#include "sdk/base/socket.h"

namespace drel::test {

using namespace std::chrono_literals;

std::string httpGet(const std::string& hostport, const std::string& host) {
  auto c = dialTcp(hostport, 5s);
  if (!c.ok()) return "dial: " + c.error().text();
  ConnPtr conn = *c;
  conn->setDeadline(Clock::now() + 10s);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (Error e = conn->write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) {
    return "write: " + e.text();
  }
  std::string answer;
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto n = conn->read(buf);
    if (!n.ok()) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  conn->close();
  return answer;
}

}  // namespace drel::test
