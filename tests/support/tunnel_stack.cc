#include "tests/support/tunnel_stack.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sdk/base/json_write.h"
#include "tests/support/listen_ports.h"

namespace drel::test {

namespace {

using namespace std::chrono_literals;

// The node's event stream: an empty line (which readers skip) every tenth
// of a second until a termination order appears, which it passes on as its
// one line. sshd does not end a command when the connection goes; the
// first write after that fails and ends the script, so none outlives its
// tunnel by more than a moment. It gives up after ten minutes; the tunnel
// goes on without node events then.
std::string eventsScript(const std::string& order) {
  return "#!/bin/sh\n"
         "i=0\n"
         "while [ \"$i\" -lt 6000 ]; do\n"
         "  if [ -s '" +
         order + "' ]; then cat '" + order +
         "'; exit 0; fi\n"
         "  printf '\\n' || exit 0\n"
         "  sleep 0.1\n"
         "  i=$((i + 1))\n"
         "done\n";
}

HTTPReply json(int status, std::string body) {
  HTTPReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

Result<std::unique_ptr<TunnelStack>> TunnelStack::start(const TunnelStackOptions& opts) {
  std::unique_ptr<TunnelStack> s(new TunnelStack);
  auto dir = TempDir::create("drel-local-stack");
  if (!dir.ok()) return dir.error();
  s->control_ = std::move(*dir);
  // The node's user reads the order from here.
  ::chmod(s->control_.path().c_str(), 0755);

  SshdOptions so;
  so.forceCommandScript = eventsScript(s->control_.file("terminate"));
  auto node = Sshd::start(so);
  if (!node.ok()) return node.error();
  s->node_ = std::move(*node);

  auto web = HTTPServer::start([page = opts.page, type = opts.pageType](const HTTPRequest&) {
    HTTPReply r;
    r.headers = {{"Content-Type", type}};
    r.body = page;
    return r;
  });
  if (!web.ok()) return web.error();
  s->web_ = std::move(*web);

  // Everything the answer needs is known now; the node's password goes out
  // only to a caller with the right key.
  JSONWriter w;
  w.beginObject();
  w.field("tunnel_session_id", "tsid-local-1");
  w.field("token", s->node_->password());
  w.field("address", s->node_->address());
  w.fieldOmitEmpty("banner", opts.banner);
  w.fieldOmitEmpty("public_url", opts.publicURL);
  w.key("host_keys");
  w.beginArray();
  for (const auto& k : s->node_->hostKeys()) {
    w.beginObject();
    w.field("key", k);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  std::string tokenField;
  appendJSONString(tokenField, opts.apiKey);
  tokenField = "\"token\":" + tokenField;
  auto cp = HTTPServer::start([answer = w.take(), tokenField](const HTTPRequest& r) {
    if (r.method != "POST" || r.target != "/v1/connect") {
      return json(404, R"({"code":"NotFound","error":"no such endpoint"})");
    }
    if (r.body.find(tokenField) == std::string::npos) {
      return json(
          401, R"({"code":"Unauthorized","error":"invalid API key","request_id":"req-local-1"})");
    }
    return json(200, answer);
  });
  if (!cp.ok()) return cp.error();
  s->controlPlane_ = std::move(*cp);
  return s;
}

TunnelStack::~TunnelStack() {
  // The servers go first, so no event stream reads the order as it goes.
  if (controlPlane_) controlPlane_->stop();
  if (node_) node_->stop();
  if (web_) web_->stop();
}

int TunnelStack::forwardPort() const {
  for (const int port : listeningPorts(node_->sessionPids())) {
    if (port != node_->port()) return port;
  }
  return 0;
}

int TunnelStack::waitForwardPort(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const int port = forwardPort()) return port;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(20ms);
  }
}

Error TunnelStack::terminate(const std::string& reason) {
  JSONWriter w;
  w.beginObject();
  w.field("type", "terminate");
  w.field("reason", reason);
  w.endObject();
  // Written whole under another name first, so no reader sees half a line.
  const std::string tmp = control_.file("terminate.tmp");
  if (Error e = writeFile(tmp, w.take() + "\n", 0644)) return e;
  if (::rename(tmp.c_str(), control_.file("terminate").c_str()) != 0) {
    return Error::make("rename termination order: " + std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace drel::test
