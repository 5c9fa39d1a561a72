#pragma once
// A scriptable HTTP/1.1 server for tests, plain or over TLS, on 127.0.0.1
// with a free port. Each connection carries one request; a per-test handler
// gets it and says what to answer, and the server records every request.
//
//   auto srv = drel::test::HTTPServer::start([](const HTTPRequest& r) {
//     HTTPReply a;
//     a.status = 403;
//     a.body = R"({"error":"no"})";
//     return a;
//   });
//   ASSERT_TRUE(srv.ok()) << srv.error().text();
//   (*srv)->url();        // "http://127.0.0.1:PORT"
//   (*srv)->requests();   // what came in
//
// The handler runs on the connection's own thread. A reply can be delayed,
// or never sent (hang) until the server stops; stopping (also by the
// destructor) closes every connection and joins every thread. Every read
// has a time limit, so a silent client cannot keep the server alive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <drel/error.h>
#include "tests/support/tls_identity.h"

namespace drel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;
  std::string target;   // as in the request line: "/v1/connect"
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in the order received
  std::string body;
  std::string alpn;         // the protocol agreed in the TLS handshake, if any
  std::string alpnOffered;  // what the client offered: "h2,http/1.1"

  // The first value of the header (name compared without regard to case);
  // empty when absent.
  std::string header(std::string_view name) const;
  // How often the header occurs.
  int count(std::string_view name) const;
};

struct HTTPReply {
  int status = 200;
  Headers headers;  // besides Content-Length, Content-Encoding and Connection
  std::string body;
  bool gzip = false;  // send the body gzip-encoded with "Content-Encoding: gzip"
  // Declared length differs from the bytes sent (for cut-off answers).
  bool omitContentLength = false;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; the connection stays open until stop
};

// A reply with this status, body and headers.
inline HTTPReply reply(int status, std::string body = {}, Headers headers = {}) {
  HTTPReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

using HTTPHandler = std::function<HTTPReply(const HTTPRequest&)>;

class HTTPServer {
 public:
  // Plain HTTP when `tls` is null; else HTTPS with the identity's
  // certificate. ALPN picks "http/1.1".
  static Result<std::unique_ptr<HTTPServer>> start(HTTPHandler handler,
                                                   const TLSIdentity* tls = nullptr);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string url() const;
  std::vector<HTTPRequest> requests() const;
  // Connections accepted so far.
  int connections() const;
  // Closes the listener and every connection, ends hangs and delays, joins
  // the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace drel::test
