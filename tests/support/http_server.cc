/*
 * Runs a small HTTP/1.1 server that answers one request per connection with whatever a test's
 * handler returns. start() binds a loopback socket and launches an acceptor thread; each accepted
 * connection gets its own thread in serve(), which does any TLS handshake, parses with
 * readRequest() and replies through answer(). These threads share the request log, the open
 * descriptors and the stop flag under one mutex. stop() reaches them in three ways: a pipe wakes
 * the acceptor's poll, the condition variable ends hangs and delays, and shutdown() unblocks
 * socket calls. It joins the threads before it closes the listener.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "tests/support/gzip.h"

namespace drel::test {

namespace {

using namespace std::chrono_literals;

// Tested before each read, so a head without an end can grow to this plus one 16 KiB chunk before
// it is refused.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// No hang or delay outlives this, even when nobody stops the server.
constexpr auto kMaxWait = 60s;

// The sizes are compared first because this form of std::equal does not check the end of b. The
// casts matter because std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Note what the client offered, as "h2,http/1.1".
  auto* req = static_cast<HTTPRequest*>(SSL_get_app_data(ssl));
  // The offer is a list of length-prefixed names. For 2 "h2" 8 "http/1.1" the index goes 0, 3, 12
  // and stops at inlen 12. The min() keeps a length byte that overruns the list from reading past
  // its end.
  for (unsigned i = 0; req != nullptr && i < inlen; i += 1u + in[i]) {
    if (!req->alpnOffered.empty()) req->alpnOffered += ",";
    req->alpnOffered.append(reinterpret_cast<const char*>(in + i + 1),
                            std::min<unsigned>(in[i], inlen - i - 1));
  }
  // Static because the selected pointer may point into this array and is used after the callback
  // returns.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on without ALPN, so a client that offers only "h2" still connects and
    // req.alpn stays empty.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Returns null when the PEM does not parse or the context refuses the certificate or key. The
// context takes its own references, so the local certificate and key are freed on success too. The
// memory BIOs read straight from the identity's strings without a copy.
SSL_CTX* makeContext(const TLSIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  BIO* cb = BIO_new_mem_buf(id.certPEM.data(), static_cast<int>(id.certPEM.size()));
  BIO* kb = BIO_new_mem_buf(id.keyPEM.data(), static_cast<int>(id.keyPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return ctx;
}

// One side of a connection, plain or TLS.
struct Stream {
  // Neither member is owned here; serve() releases both.
  int fd;
  SSL* ssl = nullptr;

  // Zero or less covers the end of the stream, an error and an expired socket timeout;
  // readRequest() treats them alike.
  long read(char* buf, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // A single send may take only part of the data, so the rest is tried again. MSG_NOSIGNAL covers
  // the plain case; SSL_write has no such flag, which is why start() ignores SIGPIPE.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Reads one request; false when the connection ends first or it is malformed.
bool readRequest(Stream& s, HTTPRequest& req) {
  std::string buf;
  char chunk[16384];
  std::size_t headEnd;
  // The whole buffer is searched after each chunk, since the blank line can be split across two
  // reads.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return false;
    const long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buf.substr(0, headEnd);
  // Bytes that arrived behind the blank line are the start of the body and must not be lost.
  std::string rest = buf.substr(headEnd + 4);

  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. With
  // a single space both searches find the same one and the line is refused.
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first.substr(sp2 + 1);
  // The head was cut before its final line break, so the last header line is the one where find()
  // returns npos. A request without headers skips the loop.
  while (lineEnd != std::string::npos) {
    const auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  if (const auto cl = req.header("Content-Length"); !cl.empty()) {
    const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // Checking `end` refuses trailing characters such as "12x", and ec catches a number too large
    // for size_t. The size limit is applied before any more of the body is read.
    if (ec != std::errc() || end != cl.data() + cl.size() || length > kMaxBody) return false;
  }
  while (rest.size() < length) {
    const long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  req.body = rest.substr(0, length);
  return true;
}

}  // namespace

std::string HTTPRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

int HTTPRequest::count(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return iequals(h.first, name); }));
}

// The mutex guards the fields from `stopping` to `accepted`. The handler, context, listener and
// pipe are set before the acceptor thread starts, so the threads read them without the lock.
struct HTTPServer::Impl {
  HTTPHandler handler;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::vector<HTTPRequest> requests;
  int accepted = 0;

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is looked at first, so a stop wins over a connection that is waiting. The
      // byte is never read and keeps the pipe readable.
      if (p[1].revents != 0) return;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // The limit holds for each single receive or send, also those made by OpenSSL, and not for
      // the request as a whole.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> lk(mu);
      // stop() may have gone through `fds` between accept() and this lock. A connection added
      // after that would never be shut down, so it is dropped here.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      // Listed before its thread starts, so that serve() finds the entry when it removes it.
      fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until `d` passed or the server stops.
  void pause(std::chrono::milliseconds d) {
    // The predicate is tested before the first wait, so a pause that begins after stop() returns
    // at once.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, d, [&] { return stopping; });
  }

  void serve(int fd) {
    Stream s{fd};
    if (ctx != nullptr) {
      s.ssl = SSL_new(ctx);
      SSL_set_fd(s.ssl, fd);
    }
    HTTPRequest req;
    // Must come before SSL_accept, during which selectALPN() writes the client's offer into this
    // request.
    if (s.ssl != nullptr) SSL_set_app_data(s.ssl, &req);
    if (s.ssl == nullptr || SSL_accept(s.ssl) == 1) {
      if (s.ssl != nullptr) {
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(s.ssl, &proto, &len);
        req.alpn.assign(reinterpret_cast<const char*>(proto), len);
      }
      if (readRequest(s, req)) answer(s, req);
    }
    if (s.ssl != nullptr) {
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      // Taken off the list before the close: the kernel may reuse the number at once, and stop()
      // would then shut down a stranger's descriptor.
      fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
    ::close(fd);
  }

  void answer(Stream& s, const HTTPRequest& req) {
    {
      // Recorded before the handler runs, so a client that has its answer also finds its request
      // in requests(). The lock ends before the handler, which may take long or call the server's
      // own accessors.
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(req);
    }
    const HTTPReply reply = handler(req);
    if (reply.hang) {
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait));
      return;
    }
    if (reply.delay.count() > 0) pause(reply.delay);
    // Encoded before the headers are built because Content-Length counts the bytes sent, not the
    // original text. Without that header, the closed connection marks the end of the body.
    const std::string body = reply.gzip ? gzipEncode(reply.body) : reply.body;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    if (!reply.omitContentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    s.writeAll(out);
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() {
  // Runs before impl_ is destroyed, as the threads use it until they are joined.
  stop();
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::start(HTTPHandler handler, const TLSIdentity* tls) {
  // A client that goes away mid-answer must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  if (tls != nullptr) {
    impl->ctx = makeContext(*tls);
    if (impl->ctx == nullptr) return Error::make("test HTTP server: bad TLS identity");
  }
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return Error::make("test HTTP server: socket failed");
  // The port stays 0, so the kernel picks a free one; getsockname() below writes it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 64) != 0 ||
      ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(impl->listenFd);
    return Error::make(std::string("test HTTP server: ") + std::strerror(errno));
  }
  std::unique_ptr<HTTPServer> srv(new HTTPServer(std::move(impl)));
  srv->port_ = ntohs(addr.sin_port);
  srv->tls_ = tls != nullptr;
  // The thread keeps the Impl pointer, whose address does not change when the caller moves the
  // server's unique_ptr.
  Impl* i = srv->impl_.get();
  i->acceptor = std::thread([i] { i->acceptLoop(); });
  return srv;
}

std::string HTTPServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HTTPRequest> HTTPServer::requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

int HTTPServer::connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->accepted;
}

void HTTPServer::stop() {
  Impl& i = *impl_;
  {
    std::lock_guard<std::mutex> lk(i.mu);
    if (i.stopped) return;
    i.stopped = true;
    i.stopping = true;
    // Shut down but not closed: each serve() closes its own descriptor. The lock ensures that the
    // listed ones are still open.
    for (int fd : i.fds) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now; pausing threads need it to wake up, and serve() needs it to leave
  // the list, so joining under it would deadlock.
  i.cv.notify_all();
  const char byte = 0;
  (void)!::write(i.wake[1], &byte, 1);
  if (i.acceptor.joinable()) i.acceptor.join();
  // The acceptor is gone: the thread list no longer grows.
  for (auto& t : i.threads) t.join();
  ::close(i.listenFd);
  ::close(i.wake[0]);
  ::close(i.wake[1]);
}

}  // namespace drel::test
