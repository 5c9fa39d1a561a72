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

// The node's event stream: the lines of a file that the test appends to,
// each sent once as it appears, and an empty line (which readers skip)
// every tenth of a second. sshd does not end a command when the connection
// goes; the first write after that fails and ends the script, so none
// outlives its tunnel by more than a moment. It gives up after ten
// minutes; the tunnel goes on without node events then.
std::string eventsScript(const std::string& lines) {
  return "#!/bin/sh\n"
         "sent=0\n"
         "i=0\n"
         "while [ \"$i\" -lt 6000 ]; do\n"
         "  n=$(wc -l < '" +
         lines +
         "')\n"
         "  if [ \"$n\" -gt \"$sent\" ]; then\n"
         "    tail -n +$((sent + 1)) '" +
         lines +
         "' | head -n $((n - sent)) || exit 0\n"
         "    sent=$n\n"
         "  fi\n"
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
  s->opts_ = opts;
  auto dir = TempDir::create("drel-local-stack");
  if (!dir.ok()) return dir.error();
  s->control_ = std::move(*dir);
  // The node's user reads the lines from here.
  ::chmod(s->control_.path().c_str(), 0755);
  if (Error e = writeFile(s->control_.file("events"), "", 0644)) return e;

  SshdOptions so;
  so.forceCommandScript =
      opts.eventsScript.empty() ? eventsScript(s->control_.file("events")) : opts.eventsScript;
  so.ciphers = opts.ciphers;
  so.permitTTY = opts.permitTTY;
  if (opts.node) opts.node(so);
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

  // The node's password goes out only to a caller with the right key.
  std::string tokenField;
  appendJSONString(tokenField, opts.apiKey);
  tokenField = "\"token\":" + tokenField;
  TunnelStack* self = s.get();
  auto cp = HTTPServer::start([self, tokenField](const HTTPRequest& r) {
    const int n = self->calls_++;
    if (self->opts_.script) {
      if (auto reply = self->opts_.script(r, n)) return *reply;
    }
    if (r.method != "POST" || r.target != "/v1/connect") {
      return json(404, R"({"code":"NotFound","error":"no such endpoint"})");
    }
    if (r.body.find(tokenField) == std::string::npos) {
      return json(
          401, R"({"code":"Unauthorized","error":"invalid API key","request_id":"req-local-1"})");
    }
    return json(200, self->answer(n));
  });
  if (!cp.ok()) return cp.error();
  s->controlPlane_ = std::move(*cp);
  return s;
}

std::string TunnelStack::answer(int n) const {
  JSONWriter w;
  w.beginObject();
  w.field("tunnel_session_id", "tsid-local-" + std::to_string(n + 1));
  w.field("token", node_->password());
  const std::string other = opts_.nodeAddress ? opts_.nodeAddress() : std::string();
  w.field("address", other.empty() ? node_->address() : other);
  const std::size_t call = static_cast<std::size_t>(n);
  w.fieldOmitEmpty("banner", call < opts_.banners.size() ? opts_.banners[call] : opts_.banner);
  w.fieldOmitEmpty("public_url", opts_.publicURL);
  w.key("host_keys");
  w.beginArray();
  for (const auto& k : node_->hostKeys()) {
    w.beginObject();
    w.field("key", k);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

TunnelStack::~TunnelStack() {
  // The servers go first, so no event stream reads the order as it goes.
  if (controlPlane_) controlPlane_->stop();
  if (node_) node_->stop();
  if (web_) web_->stop();
}

int TunnelStack::forwardPort() const {
  // Public clients dial 127.0.0.1. sshd opens a forward of "localhost"
  // (ssh -R's) on ::1 first and on 127.0.0.1 a moment later, so the port
  // counts once that second listener is there.
  for (const int port : listeningPortsOn127(node_->sessionPids())) {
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

Error TunnelStack::sendEvent(const std::string& line) {
  // One write of the whole line, so no stream sees half of it.
  const std::string path = control_.file("events");
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return Error::make("open " + path + ": " + std::strerror(errno));
  const std::string text = line + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return Error::make("write " + path);
  return {};
}

Error TunnelStack::terminate(const std::string& reason) {
  JSONWriter w;
  w.beginObject();
  w.field("type", "terminate");
  w.field("reason", reason);
  w.endObject();
  return sendEvent(w.take());
}

}  // namespace drel::test
