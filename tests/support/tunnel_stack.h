#pragma once
// Everything a tunnel needs, on loopback: a control plane (an HTTP server
// in this process answering /v1/connect), an edge node (OpenSSH's sshd from
// the test harness, whose forced command is the node's event stream) and a
// local web page to expose. The end-to-end tests and the demo use it.
//
//   TunnelStackOptions opts;
//   opts.apiKey = "k";
//   auto stack = TunnelStack::start(opts);
//   // run drel-tiny with DREL_ADDR=stack->controlPlaneURL() and
//   // DREL_API_KEY=k against 127.0.0.1:stack->webPort()
//   stack->forwardPort();   // where a public client reaches the tunnel
//
// Needs root, as sshd does.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <drel/error.h>
#include "tests/support/http_server.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace drel::test {

struct TunnelStackOptions {
  // The key the control plane accepts; any other gets 401 "Unauthorized".
  std::string apiKey;
  // "public_url" of the answers; empty leaves it out.
  std::string publicURL = "https://demo.drel.test";
  // "banner" of the answers; empty leaves it out.
  std::string banner;
  // "banner" of the first answers, one for each connect call in turn;
  // answers past these take `banner`.
  std::vector<std::string> banners;
  // The local web page: its body and its Content-Type.
  std::string page = "hello through the tunnel\n";
  std::string pageType = "text/plain; charset=utf-8";
  // Consulted first for every connect call (`call` counts from 0): a reply
  // to send instead of the normal answer, or nullopt for the normal one.
  std::function<std::optional<HTTPReply>(const HTTPRequest&, int call)> script;
  // Replaces the body of the node's event command; empty keeps the stream
  // that sendEvent() feeds.
  std::string eventsScript;
  // The node's cipher list (sshd's Ciphers); empty keeps sshd's default.
  // One cipher makes every client negotiate exactly that one.
  std::string ciphers;
  // Whether clients may ask the node for a terminal (ssh -tt).
  bool permitTTY = false;
  // Adjusts the node's sshd settings last (forwarding refused, sessions
  // limited, ...).
  std::function<void(SshdOptions&)> node;
  // The node address the answers name, asked at each call; unset or
  // empty, sshd's own (set it to put a relay between tunnels and the node).
  std::function<std::string()> nodeAddress;
};

class TunnelStack {
 public:
  static Result<std::unique_ptr<TunnelStack>> start(const TunnelStackOptions& opts);
  ~TunnelStack();
  TunnelStack(const TunnelStack&) = delete;
  TunnelStack& operator=(const TunnelStack&) = delete;

  // "http://127.0.0.1:PORT", for DREL_ADDR.
  std::string controlPlaneURL() const { return controlPlane_->url(); }
  // The local web page's port.
  int webPort() const { return web_->port(); }
  // The SSH password the control plane hands out.
  const std::string& nodePassword() const { return node_->password(); }
  Sshd& node() { return *node_; }
  // The connect calls received so far.
  std::vector<HTTPRequest> connectRequests() const { return controlPlane_->requests(); }
  // Requests the web page has served.
  int pageHits() const { return web_->connections(); }

  // The port sshd opened for a tunnel's remote forward, once it takes
  // connections to 127.0.0.1; 0 while there is none.
  int forwardPort() const;
  // Waits up to `limit` for forwardPort() to become known.
  int waitForwardPort(std::chrono::milliseconds limit) const;

  // Appends a line to the node's event stream: every stream, running or to
  // come, sends it (streams that start later send all lines from the first).
  Error sendEvent(const std::string& line);
  // Sends a "terminate" line with the reason.
  Error terminate(const std::string& reason);

 private:
  TunnelStack() = default;
  // The answer to the n-th connect call: session id "tsid-local-<n+1>".
  std::string answer(int n) const;

  TunnelStackOptions opts_;
  TempDir control_;  // the lines of the event streams
  std::atomic<int> calls_{0};
  std::unique_ptr<Sshd> node_;
  std::unique_ptr<HTTPServer> web_;
  std::unique_ptr<HTTPServer> controlPlane_;
};

}  // namespace drel::test
