// postJSON against the scriptable HTTP(S) server on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "sdk/api.h"
#include "sdk/api_curl.h"
#include "sdk/base/url.h"
#include "tests/support/http_server.h"
#include "tests/support/loop.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace drel {
namespace {

using namespace std::chrono_literals;
using test::HTTPReply;
using test::HTTPRequest;
using test::HTTPServer;
using test::reply;

// Runs postJSON for real against local servers with scripted replies, then checks the returned
// Error or decoded answer and, where it matters, the requests the server recorded. serve starts
// such a server, request makes the body, and the fixture's post runs the usual call to its end on
// a loop. Tests that need other timeouts, trusted roots, a different body or cancellation call
// postJSON with their own arguments. PostJSONTLS adds a certificate identity, made anew for each
// test.
constexpr std::string_view kClientName = "drel-tiny-ci/0.2.1";

// The timeout tests shorten one of these limits and leave the others at 5 s, so that the one under
// test runs out first.
HTTPClientSettings quick() {
  HTTPClientSettings s;
  s.callTimeout = 5s;
  s.connectTimeout = 5s;
  s.tlsTimeout = 5s;
  return s;
}

// Gives the same values at each call, which lets RequestOnTheWire compare the body received with a
// second request().
connectRequest request() {
  connectRequest r = connectRequest::base();
  r.ClientName = std::string(kClientName);
  r.Protocol = "http";
  // ClientErrorsPassThrough searches an error's text for this value, so the two literals must stay
  // the same.
  r.Token = "secret-api-key";
  r.TunnelSessionID = "";
  return r;
}

// The handler holds its own copy of the reply and gives it to every request. A null tls means
// plain HTTP. If the server cannot start, the failure is recorded and null returned, so callers
// must check the pointer before they use it.
std::unique_ptr<HTTPServer> serve(HTTPReply reply, const test::TLSIdentity* tls = nullptr) {
  auto srv = HTTPServer::start([reply](const HTTPRequest&) { return reply; }, tls);
  EXPECT_TRUE(srv.ok()) << srv.error().text();
  return srv.ok() ? std::move(*srv) : nullptr;
}

class PostJSON : public testing::Test {
 protected:
  // Blocks until the call is over, so answer need only live as long as this call. A true Error is
  // a failure: ASSERT_FALSE(post(...)) demands a call that worked. A null answer is for callers
  // that don't look at the body.
  Error post(const std::string& base, connectResponse* answer, std::string_view name = kClientName,
             bool beforeFirstConnect = false) {
    return test::runLoop(
        postJSON(*client_, base, "/v1/connect", name, request(), beforeFirstConnect, answer));
  }

  // googletest builds a new fixture for each test, so no client is shared between tests.
  std::shared_ptr<HTTPClient> client_ = newHTTPClient(nullptr, quick());
};

TEST_F(PostJSON, RequestOnTheWire) {
  auto srv = serve(reply(200, R"({"token":"pw"})"));
  ASSERT_TRUE(srv);
  connectResponse a;
  ASSERT_FALSE(post(srv->url(), &a));
  EXPECT_EQ(a.Token, "pw");

  const auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HTTPRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/connect");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, request().toJSON());
  EXPECT_NE(r.body.find(R"("tunnel_session_id":"",)"), std::string::npos);
  // request() fills no CIDR list, and an unfilled list must leave no key behind in the JSON.
  EXPECT_EQ(r.body.find("cidr_"), std::string::npos);
  EXPECT_EQ(r.header("User-Agent"), kClientName);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("Connection"), "close");
  // Only the standard headers besides ours: no Accept, no Expect.
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  // Sorted because the test fixes which headers are sent, not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Connection", "Content-Length",
                                             "Content-Type", "Host", "User-Agent"}))
      << testing::PrintToString(r.headers);
  for (const auto& [k, v] : r.headers) EXPECT_EQ(r.count(k), 1) << k;
}

TEST_F(PostJSON, LargeBodyNeedsNoGoAhead) {
  // curl would ask for "100 Continue" on bodies over 1 MiB and wait a
  // second for it; the server never sends one and must get the body at
  // once.
  auto srv = serve(reply(200, "{}"));
  ASSERT_TRUE(srv);
  connectRequest r = request();
  // Each entry takes 13 bytes: 10 characters, two quotes and a comma. 100000 of them make 1300000
  // bytes, above the 1048576 of 1 MiB.
  r.CidrAllowList.assign(100000, "10.0.0.0/8");  // 1.3 MB of JSON
  // libcurl loaded beforehand: only the exchange is timed.
  auto curl = CurlHold::take();
  ASSERT_TRUE(curl.ok()) << curl.error().text();
  const auto t0 = Clock::now();
  ASSERT_FALSE(
      test::runLoop(postJSON(*client_, srv->url(), "/v1/connect", kClientName, r, false, nullptr)));
  // Below the one second that waiting for the go-ahead would add, so a call that waited cannot
  // pass.
  EXPECT_LT(Clock::now() - t0, 900ms);
  const auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].count("Expect"), 0);
  EXPECT_EQ(reqs[0].body.size(), r.toJSON().size());
}

TEST_F(PostJSON, TargetPath) {
  auto srv = serve(reply(200, "{}"));
  ASSERT_TRUE(srv);
  // One trailing slash of the base is dropped before the path is added: "/api/" gives
  // "/api/v1/connect", while "//" keeps one slash and gives "//v1/connect". Dot segments must
  // arrive as written, not resolved to "/b".
  struct Case {
    std::string suffix, want;
  } cases[] = {
      {"", "/v1/connect"},         {"/", "/v1/connect"},         {"//", "//v1/connect"},
      {"/api", "/api/v1/connect"}, {"/api/", "/api/v1/connect"}, {"/a/../b", "/a/../b/v1/connect"},
  };
  for (const auto& c : cases) ASSERT_FALSE(post(srv->url() + c.suffix, nullptr)) << c.suffix;
  const auto reqs = srv->requests();
  // Must hold before the loop, which uses one index for both lists. The calls ran one after
  // another, so the requests are in the table's order.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, cases[i].want) << cases[i].suffix;
  }
}

// All three calls go through the same client; if it kept its connection open for the next call,
// the server would count fewer than three.
TEST_F(PostJSON, FreshConnectionEveryCall) {
  auto srv = serve(reply(200, "{}"));
  ASSERT_TRUE(srv);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(post(srv->url(), nullptr));
  EXPECT_EQ(srv->connections(), 3);
}

TEST_F(PostJSON, ServerErrors) {
  // Keys match in any letter case, as "CODE" shows. Without a usable "error" the message names the
  // status, and a request id is appended to the text: the 500 case has a code and an id but no
  // error, and reads "server responded with status 500 (request id r-2)". For a redirect the
  // body's error gives way to a message with the Location.
  struct Case {
    HTTPReply reply;
    std::int64_t status;
    std::string code, message, requestID, text;
  } cases[] = {
      {reply(404, ""), 404, "", "server responded with status 404", "",
       "drel: server responded with status 404"},
      {reply(403, R"({"code":"Forbidden","error":"bad key","request_id":"r-1","x":1})"), 403,
       "Forbidden", "bad key", "r-1", "drel: bad key (request id r-1)"},
      {reply(500, R"({"CODE":"Oops","request_id":"r-2"})"), 500, "Oops",
       "server responded with status 500", "r-2",
       "drel: server responded with status 500 (request id r-2)"},
      {reply(503, R"({"code":"Busy","error":"","request_id":""})"), 503, "Busy",
       "server responded with status 503", "", "drel: server responded with status 503"},
      // A wrong type: what decoded stays, the message falls back.
      {reply(400, R"({"code":7,"error":"x","request_id":"r-3"})"), 400, "",
       "server responded with status 400", "r-3",
       "drel: server responded with status 400 (request id r-3)"},
      {reply(502, "<html>Bad Gateway</html>"), 502, "", "server responded with status 502", "",
       "drel: server responded with status 502"},
      {reply(302, R"({"error":"ignored"})", {{"Location", "https://elsewhere.example/v1"}}), 302,
       "", R"(server redirects to "https://elsewhere.example/v1", check the server URL)", "",
       R"(drel: server redirects to "https://elsewhere.example/v1", check the server URL)"},
      {reply(301, ""), 301, "", R"(server redirects to "", check the server URL)", "",
       R"(drel: server redirects to "", check the server URL)"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the single request expected at the end can be no other
    // call's.
    auto srv = serve(c.reply);
    ASSERT_TRUE(srv);
    connectResponse a;
    const Error e = post(srv->url(), &a);
    auto* se = e.as<ServerError>();
    ASSERT_NE(se, nullptr) << c.status << ": " << e.text();
    EXPECT_EQ(se->Status, c.status);
    EXPECT_EQ(se->Code, c.code) << c.status;
    EXPECT_EQ(se->Message, c.message) << c.status;
    EXPECT_EQ(se->RequestID, c.requestID) << c.status;
    // None of these replies has a Retry-After header, which must read as zero.
    EXPECT_EQ(se->RetryAfter, 0s) << c.status;
    EXPECT_FALSE(se->BeforeFirstConnect);
    EXPECT_EQ(e.text(), c.text);
    // Redirects are never followed.
    EXPECT_EQ(srv->requests().size(), 1u);
  }
}

TEST_F(PostJSON, RetryAfter) {
  // Whole seconds count, with or without a plus sign, up to a cap of 300 s: "900" gives 300 s. A
  // negative number, a fraction, a word or a date gives zero, and so does a number too large for
  // 64 bits, which is not cut to the cap.
  struct Case {
    int status;
    std::string value;
    Duration want;
  } cases[] = {
      {429, "20", 20s},
      {503, "900", 300s},
      {503, "300", 300s},
      {302, "7", 7s},
      {404, "+5", 5s},
      {429, "0", 0s},
      {429, "-5", 0s},
      {429, "1.5", 0s},
      {429, "soon", 0s},
      {429, "Wed, 21 Oct 2026 07:28:00 GMT", 0s},
      {429, "99999999999999999999", 0s},
      {429, "", 0s},
  };
  for (const auto& c : cases) {
    test::Headers h;
    if (!c.value.empty()) h.emplace_back("Retry-After", c.value);
    h.emplace_back("Retry-After", "1");  // only the first value counts
    auto srv = serve(reply(c.status, "{}", h));
    ASSERT_TRUE(srv);
    const Error e = post(srv->url(), nullptr);
    auto* se = e.as<ServerError>();
    ASSERT_NE(se, nullptr) << e.text();
    // A case without a value sends just the second header, so its 1 s is expected in place of the
    // table's figure.
    const Duration want = c.value.empty() ? Duration(1s) : c.want;
    EXPECT_EQ(se->RetryAfter, want) << c.status << " " << c.value;
  }
}

TEST_F(PostJSON, SuccessBodies) {
  // The body must be a single JSON value that fits the answer. Unknown keys are skipped and
  // "DOMAIN_NAME" still fills DomainName, but text after the value or a string where the port's
  // number belongs fails the call.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"extra":{"a":[1]},"DOMAIN_NAME":"d.example","token":"pw"})", true},
      {"{}", true},
      {"null", true},
      {"<!DOCTYPE html><html><body>Welcome</body></html>", false},
      {"", false},
      {R"({"token":"pw"} trailing)", false},
      {R"({"endpoint_port":"80"})", false},
  };
  for (const auto& c : cases) {
    // Every case is labelled text/html, the good ones too, so it is the body and not its declared
    // type that decides.
    auto srv = serve(reply(200, c.body, {{"Content-Type", "text/html"}}));
    ASSERT_TRUE(srv);
    connectResponse a;
    const Error e = post(srv->url(), &a);
    EXPECT_EQ(!e, c.ok) << c.body << ": " << e.text();
    // The status was a success, so a body that cannot be decoded must not pass for an error the
    // server reported.
    EXPECT_EQ(e.as<ServerError>(), nullptr) << c.body;
    if (c.ok && c.body.starts_with("{\"extra")) {
      EXPECT_EQ(a.DomainName, "d.example");
      EXPECT_EQ(a.Token, "pw");
      EXPECT_EQ(a.Address, "");
    }
  }
  // 2xx other than 200 decode the same way.
  auto srv = serve(reply(201, R"({"banner":"hi"})"));
  ASSERT_TRUE(srv);
  connectResponse a;
  ASSERT_FALSE(post(srv->url(), &a));
  EXPECT_EQ(a.Banner, "hi");
}

// A JSON answer of exactly `size` bytes.
std::string answerOfSize(std::size_t size) {
  std::string body = R"({"token":"pw"})";
  // Spaces are legal after the opening brace, so the padding leaves the meaning alone. The bare
  // body has 14 bytes: for a size of 1048576, 1048562 spaces go in. A size below 14 would wrap the
  // unsigned subtraction.
  body.insert(1, size - body.size(), ' ');
  return body;
}

TEST_F(PostJSON, BodyLimitCountsDecodedBytes) {
  constexpr std::size_t kLimit = 1 << 20;
  // The limit itself is still accepted and one byte more is not. The gzip cases have the same
  // outcome, which shows that the size after decompression counts, however little was sent.
  struct Case {
    std::size_t size;
    bool gzip;
    bool ok;
  } cases[] = {
      {kLimit, false, true},     {kLimit + 1, false, false}, {kLimit, true, true},
      {kLimit + 1, true, false}, {8 * kLimit, true, false},  // a few KiB on the wire
  };
  for (const auto& c : cases) {
    HTTPReply r = reply(200, answerOfSize(c.size));
    r.gzip = c.gzip;
    auto srv = serve(r);
    ASSERT_TRUE(srv);
    connectResponse a;
    const Error e = post(srv->url(), &a);
    EXPECT_EQ(!e, c.ok) << c.size << " gzip " << c.gzip << ": " << e.text();
    if (c.ok) {
      EXPECT_EQ(a.Token, "pw");
    } else {
      // Going over the limit is reported as a JSON syntax error, not as one about size.
      EXPECT_NE(e.text().find("json: syntax error"), std::string::npos) << e.text();
    }
  }

  // An error body over the limit still gives a ServerError.
  auto srv = serve(reply(500, std::string(3 * kLimit, 'x')));
  ASSERT_TRUE(srv);
  const Error e = post(srv->url(), nullptr);
  ASSERT_NE(e.as<ServerError>(), nullptr) << e.text();
  EXPECT_EQ(e.text(), "drel: server responded with status 500");
}

TEST_F(PostJSON, ClientErrorsPassThrough) {
  // Nothing listens on a port that was just free.
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Read while the listener is still open; port 0 let the system choose, so the number is known
  // just from here.
  const std::string addr = (*l)->addr().address;
  (*l)->close();
  // The URL carries a password and the request a token. The error quotes the URL, so the password
  // must show as xxxxx and neither secret may appear.
  const Error refused = post("http://user:hunter2@" + addr, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.as<ServerError>(), nullptr);
  // Just the start is compared, as the reason after it depends on how the refusal is worded below
  // postJSON.
  EXPECT_TRUE(refused.text().starts_with("Post \"http://user:xxxxx@" + addr + "/v1/connect\": "))
      << refused.text();
  EXPECT_EQ(refused.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(refused.text().find("secret-api-key"), std::string::npos);

  // An answer cut short is a read error, whatever the status.
  HTTPReply cut = reply(404, R"({"error":"gone"})", {{"Content-Length", "500"}});
  // The reply brings its own Content-Length of 500 for a body of 16 bytes; a correct one from the
  // server would undo the cut.
  cut.omitContentLength = true;
  auto srv = serve(cut);
  ASSERT_TRUE(srv);
  const Error short_ = post(srv->url(), nullptr);
  ASSERT_TRUE(short_);
  EXPECT_EQ(short_.as<ServerError>(), nullptr) << short_.text();

  // A target the parser refuses, and a name that cannot be a header value.
  const Error bad = post("http://127.0.0.1:1/%zz", nullptr);
  EXPECT_EQ(bad.text(), R"(drel: invalid server URL: parse "http://127.0.0.1:1/%zz/v1/connect": )"
                        R"(invalid URL escape "%zz")");
  EXPECT_NE(bad.as<URLError>(), nullptr);
  auto srv2 = serve(reply(200, "{}"));
  ASSERT_TRUE(srv2);
  // The line break would begin a second header on the wire, so the call has to fail before it
  // connects: the server must count no connection.
  const Error header = post(srv2->url(), nullptr, "drel\r\nX-Injected: 1");
  EXPECT_NE(header.text().find("invalid header field value for \"User-Agent\""), std::string::npos)
      << header.text();
  EXPECT_EQ(srv2->connections(), 0);
  const Error scheme = post("ftp://127.0.0.1:1", nullptr);
  EXPECT_EQ(scheme.text(),
            R"(Post "ftp://127.0.0.1:1/v1/connect": unsupported protocol scheme "ftp")");
}

// Stores the outcome through out instead of returning it, so that postUntil can still read it when
// the stop signal wins and the call is cancelled.
Awaitable<void> recordPost(HTTPClient& client, std::string base, Error& out) {
  out = co_await postJSON(client, base, "/v1/connect", kClientName, request(), false, nullptr);
}

// The call, until `stop` is set; what it returned.
Awaitable<Error> postUntil(HTTPClient& client, std::string base, Signal stop) {
  // Stays in place if the call never stores an outcome, and then fails the caller's check for
  // ErrCanceled.
  Error out = Error::make("the call was not abandoned");
  co_await (recordPost(client, std::move(base), out) || stop.wait());
  co_return out;
}

TEST_F(PostJSON, CancellationAbandonsTheCallAtOnce) {
  HTTPReply hang;
  hang.hang = true;
  auto srv = serve(hang);
  ASSERT_TRUE(srv);
  // Counted once a thread runs (ThreadSanitizer starts one of its own with
  // the first): the server's accept thread, and the test's.
  const auto threadsBefore = test::threadsOf(::getpid());
  {
    // The loop has a thread of its own, so the test's thread can watch the server and cancel from
    // outside. The block ends its life before threads are compared.
    test::LoopThread loop;
    // Made on the loop's thread, and set there further down, so the signal is not touched from two
    // threads.
    Signal stop = loop.run([&] { return Signal(loop.executor()); });
    auto returned = loop.spawn(postUntil(*client_, srv->url(), stop));
    // Cancelled once the request has arrived, so the call is mid-flight.
    for (int i = 0; i < 400 && srv->requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    // Gives the call a moment to go from sending the request to waiting for the answer.
    std::this_thread::sleep_for(20ms);
    const auto cancelledAt = Clock::now();
    loop.run([stop]() mutable { stop.set(); });
    const Error e = test::await(returned);
    const auto returnedAt = Clock::now();
    // The wait above gives up after 400 rounds of 5 ms, about 2 s, without failing; this catches a
    // request that never came.
    ASSERT_EQ(srv->requests().size(), 1u);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(ErrCanceled())) << e.text();
    EXPECT_EQ(e.text(), "Post \"" + srv->url() + "/v1/connect\": context canceled");
    // curl's own progress checks come once a second; this must be far
    // faster.
    EXPECT_LT(returnedAt - cancelledAt, 200ms);
  }
  // The abandoned call left no thread behind: with the server's own gone,
  // no thread is new.
  srv->stop();
  EXPECT_EQ(test::newThreadsOf(::getpid(), threadsBefore).size(), 0u);
}

// Whether the tunnel had been up is part of the error when it is made, and
// decides whether a client error is retried.
TEST_F(PostJSON, ServerErrorCarriesTheBeforeFirstConnectMark) {
  auto srv = serve(reply(404, R"({"error":"no such tunnel"})"));
  ASSERT_TRUE(srv);
  // Both calls get the same 404 from the same server, so the flag passed in is all that differs.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the first connection" : "after it");
    const Error e = post(srv->url(), nullptr, kClientName, before);
    const auto* se = e.as<ServerError>();
    ASSERT_NE(se, nullptr) << e.text();
    EXPECT_EQ(se->BeforeFirstConnect, before);
    EXPECT_EQ(IsPermanent(e), before);
  }
}

TEST_F(PostJSON, CallTimeout) {
  HTTPReply slow = reply(200, "{}");
  // Longer than the 200 ms limit and than the 1500 ms allowed below, so a reply that did arrive
  // could not pass for the timeout.
  slow.delay = 3s;
  auto srv = serve(slow);
  ASSERT_TRUE(srv);
  HTTPClientSettings s = quick();
  s.callTimeout = 200ms;
  auto client = newHTTPClient(nullptr, s);
  const auto t0 = Clock::now();
  const Error e = test::runLoop(
      postJSON(*client, srv->url(), "/v1/connect", kClientName, request(), false, nullptr));
  const auto elapsed = Clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.hasKind(ErrKind::timeout)) << e.text();
  // The lower bound shows that the call waited for its limit and did not fail early for another
  // reason; 10 ms are left for timer rounding.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1500ms);
}

class PostJSONTLS : public PostJSON {
 protected:
  void SetUp() override {
    auto id = test::makeTLSIdentity();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an empty
    // id_.
    ASSERT_TRUE(id.ok()) << id.error().text();
    id_ = *id;
  }
  test::TLSIdentity id_;
};

TEST_F(PostJSONTLS, TrustRoots) {
  auto srv = serve(reply(200, R"({"token":"pw"})"), &id_);
  ASSERT_TRUE(srv);

  auto roots = std::make_shared<TLSConfig>();
  roots->RootCAs = id_.caPEM;
  auto trusting = newHTTPClient(roots, quick());
  connectResponse a;
  ASSERT_FALSE(test::runLoop(
      postJSON(*trusting, srv->url(), "/v1/connect", kClientName, request(), false, &a)));
  EXPECT_EQ(a.Token, "pw");
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // HTTP/2 is offered in the handshake, yet the exchange has to run as HTTP/1.1.
  EXPECT_EQ(reqs[0].alpnOffered, "h2,http/1.1");
  EXPECT_EQ(reqs[0].alpn, "http/1.1");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  // The name in the URL is checked too: "localhost" is on the certificate.
  ASSERT_FALSE(test::runLoop(postJSON(*trusting, "https://localhost:" + std::to_string(srv->port()),
                                      "/v1/connect", kClientName, request(), false, nullptr)));

  // Without the test CA (the system's roots), and with another CA.
  auto other = test::makeTLSIdentity();
  ASSERT_TRUE(other.ok());
  auto otherRoots = std::make_shared<TLSConfig>();
  otherRoots->RootCAs = other->caPEM;
  // The null entry leaves the choice of roots to the client; otherRoots holds a CA that did not
  // sign this server's certificate.
  for (const auto& settings : {std::shared_ptr<TLSConfig>(), otherRoots}) {
    auto client = newHTTPClient(settings, quick());
    const Error e = test::runLoop(
        postJSON(*client, srv->url(), "/v1/connect", kClientName, request(), false, nullptr));
    ASSERT_TRUE(e);
    // The handshake fails before any HTTP answer, so there is no status to report.
    EXPECT_EQ(e.as<ServerError>(), nullptr);
    EXPECT_TRUE(e.text().starts_with("Post \"" + srv->url() + "/v1/connect\": ")) << e.text();
  }
  // The two calls of the trusting client, by address and by "localhost"; the refused clients must
  // not have got a request through.
  EXPECT_EQ(srv->requests().size(), 2u);
}

TEST_F(PostJSONTLS, HandshakeTimeout) {
  // A listener that never answers the TLS client hello.
  auto l = test::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  HTTPClientSettings s = quick();
  // The kernel completes the TCP connection though nobody accepts it, so connecting succeeds and
  // this limit runs out during the handshake, long before the 5 s for the whole call.
  s.tlsTimeout = 200ms;
  auto client = newHTTPClient(nullptr, s);
  const auto t0 = Clock::now();
  const Error e = test::runLoop(postJSON(*client, "https://" + (*l)->addr().address, "/v1/connect",
                                         kClientName, request(), false, nullptr));
  const auto elapsed = Clock::now() - t0;
  ASSERT_TRUE(e);
  // The wording tells this limit from the one on the whole call, which is a timeout as well.
  EXPECT_NE(e.text().find("TLS handshake timeout"), std::string::npos) << e.text();
  EXPECT_TRUE(e.hasKind(ErrKind::timeout));
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1500ms);
}

}  // namespace
}  // namespace drel
