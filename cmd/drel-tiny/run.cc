#include "cmd/drel-tiny/run.h"

#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <memory>

#include "cmd/drel-tiny/addr.h"
#include "cmd/drel-tiny/flags.h"
#include "cmd/drel-tiny/metrics_endpoint.h"
#include "cmd/drel-tiny/notify.h"
#include "cmd/drel-tiny/settings.h"
#include "cmd/drel-tiny/trust.h"
#include "cmd/drel-tiny/usage.h"
#include "sdk/base/loop.h"
#include "sdk/base/text.h"

namespace drel::cli {

namespace {

RunSetup stop(int status) {
  RunSetup s;
  s.status = status;
  return s;
}

RunSetup fail(const Process& proc, std::string_view message) {
  proc.err("Error: " + std::string(message) + "\n");
  return stop(2);
}

}  // namespace

RunSetup setUpRun(std::string_view command, std::vector<std::string> args, const Process& proc) {
  const bool http = command == "http";
  RunSetup s;
  Options& o = s.options;

  auto name = clientName(proc.getenv("DREL_CLIENT_SUFFIX"));
  if (!name.ok()) return fail(proc, name.error().text());

  const std::string serverURL = proc.getenv("DREL_ADDR");
  o.Protocol = std::string(command);
  o.ServerURL = serverURL.empty() ? std::string(DefaultServerURL) : serverURL;
  o.ClientName = std::move(*name);

  FlagSet flags(o.Protocol, FlagSet::Mode::exitOnError, proc.err, proc.exit);
  std::string logFormat;
  std::string logFormatDefault = proc.getenv("DREL_LOG_FORMAT");
  if (logFormatDefault.empty()) logFormatDefault = "text";
  // The names below are fixed and distinct, so adding them cannot fail.
  (void)flags.addSecret(&o.APIKey, "api-key",
                        "drel API key with the tunnels:connect scope (default $DREL_API_KEY)");
  (void)flags.addText(&o.Location, "l", proc.getenv("DREL_LOCATION"), "");
  flags.setUsage([&flags] { printVisibleFlags(flags, {"l"}); });
  (void)flags.addText(&logFormat, "log-format", logFormatDefault, "output format: text or json");

  if (http) {
    (void)flags.addText(&o.Subdomain, "s", proc.getenv("DREL_SUBDOMAIN"), "reserved subdomain");
    (void)flags.addText(&o.Domain, "d", proc.getenv("DREL_DOMAIN"), "custom domain");
  } else {
    (void)flags.addText(&o.Port, "p", proc.getenv("DREL_TCP_PORT"), "reserved port or its alias");
    std::int64_t proxyDefault = 0;
    if (const std::string v = proc.getenv("DREL_PROXY_PROTOCOL"); !v.empty()) {
      auto n = parseInt(v, 10);
      if (!n.ok()) return fail(proc, format("DREL_PROXY_PROTOCOL=%q is not a number", {v}));
      proxyDefault = *n;
    }
    (void)flags.addInt(&o.ProxyProtocol, "proxy-protocol", proxyDefault,
                       "PROXY protocol version (1 or 2)");
    o.CIDRAllow = envList("DREL_CIDR_ALLOW", proc.getenv);
    o.CIDRDeny = envList("DREL_CIDR_DENY", proc.getenv);
    (void)flags.add(std::make_shared<EnvListFlag>(&o.CIDRAllow), "cidr-allow",
                    "allow only these client CIDRs (repeatable)");
    (void)flags.add(std::make_shared<EnvListFlag>(&o.CIDRDeny), "cidr-deny",
                    "reject these client CIDRs (repeatable)");
  }

  // Flags may stand before, between and after the positional arguments.
  // Every pass takes at least one argument, so the loop ends.
  std::vector<std::string> positional;
  std::vector<std::string> rest = std::move(args);
  for (;;) {
    if (Error err = flags.parse(std::move(rest))) return stop(err.is(errHelp()) ? 0 : 2);
    rest = flags.args();
    if (rest.empty()) break;
    positional.push_back(std::move(rest.front()));
    rest.erase(rest.begin());
  }
  if (positional.size() != 1) {
    proc.err(kUsage);
    return stop(2);
  }

  auto address = localAddr(positional.front());
  if (!address.ok()) return fail(proc, address.error().text());
  s.address = std::move(*address);

  if (logFormat != "text" && logFormat != "json") {
    return fail(proc, format("unknown log format %q, use text or json", {logFormat}));
  }
  // Without the flag and the variable, a credential of the service may
  // hold the key. (The variable's key is not copied: the library reads it
  // there itself.)
  if (APIKeyOf(o, proc.getenv).empty()) {
    auto key = credential(kKeyCredential, proc.getenv);
    if (!key.ok()) return fail(proc, key.error().text());
    if (key->value.empty()) {
      proc.err("Error: API key is required: pass --api-key or set DREL_API_KEY\n");
      // A service that was given credentials learns why none held the key.
      if (key->path.empty()) return stop(2);
      return fail(proc, format("the credential %q %s",
                               {key->path, key->exists ? "is empty" : "does not exist"}));
    }
    o.APIKey = std::move(key->value);
  }
  // The metrics endpoint, when asked for, listens before the tunnel starts:
  // an address in use is a configuration error too.
  if (const std::string m = proc.getenv("DREL_METRICS_ADDR"); !m.empty()) {
    auto listener = MetricsListener::open(m);
    if (!listener.ok()) return fail(proc, listener.error().text());
    s.metrics = std::move(*listener);
  }

  // Reading the trust store takes tens of milliseconds, so it waits until
  // every check has passed and a tunnel is certain to start.
  auto tls = std::make_shared<TLSConfig>();
  tls->RootCAs = rootCAs(proc.getenv);
  o.TLSConfig = std::move(tls);
  // The tunnel's figures, which the status line and the metrics endpoint
  // read.
  o.Stats = std::make_shared<TunnelStats>();
  auto printer = std::make_shared<const Printer>(logFormat == "json", s.address, proc);
  o.OnEvent = [printer](Event e) { printer->event(e); };
  s.printer = std::move(printer);
  s.ready = true;
  return s;
}

namespace {

// The first SIGINT or SIGTERM. From then on the program is stopping, and
// its output gives up what it cannot write at once.
Awaitable<void> firstSignal(asio::signal_set& signals, const Process& proc) {
  auto [ec, sig] = co_await signals.async_wait(asTuple);
  if (ec) co_return;  // the tunnel ended first
  if (proc.stopping) proc.stopping();
}

Awaitable<int> tunnelUntilSignal(const RunSetup& setup, const ForwardFn& forward,
                                 asio::signal_set& signals, const Process& proc) {
  auto r = co_await (forward(setup.address, setup.options) || firstSignal(signals, proc));
  if (r.index() == 1) co_return 0;
  const Error& err = std::get<0>(r);
  if (!err) co_return 0;
  if (err.as<TerminatedError>() == nullptr) setup.printer->finalError(err);
  co_return 1;
}

}  // namespace

int runTunnel(const RunSetup& setup, const ForwardFn& forward, const Process& proc) {
  asio::io_context io(1);
  // From here to the end, SIGINT and SIGTERM end the tunnel instead of the
  // process; those after the first are swallowed.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int status = 1;
  asio::co_spawn(io, tunnelUntilSignal(setup, forward, signals, proc),
                 [&status](std::exception_ptr e, int s) { status = e ? 1 : s; });
  io.run();
  return status;
}

int run(std::string_view command, std::vector<std::string> args, const Process& proc,
        const ForwardFn& forward) {
  const RunSetup s = setUpRun(command, std::move(args), proc);
  if (!s.ready) return s.status;
  ForwardFn tunnel = s.metrics ? metricsForward(forward, s.metrics, s.options.Stats) : forward;
  return runTunnel(s, notifyingForward(std::move(tunnel), proc.getenv, s.options.Stats), proc);
}

}  // namespace drel::cli
