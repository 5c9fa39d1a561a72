#pragma once
// The tunnels a benchmark compares, each joining a public port on the
// local stack's sshd to the sink:
//   - the drel-tiny program, run as users run it ("drel-tiny http PORT"
//     against the stack's control plane);
//   - OpenSSH's "ssh -R 127.0.0.1:0:127.0.0.1:PORT" against the same sshd;
//   - our SSH component alone, in this process on an event loop of its own
//     (its remote forward, and its splice between each forwarded channel
//     and the sink), without the library and the program around it.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "bench/procstat.h"
#include "tests/support/tunnel_stack.h"

namespace drel::bench {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Where a public client connects.
  virtual int publicPort() const = 0;
  // The process that carries the tunnel; 0 for one in this process.
  virtual pid_t pid() const { return 0; }
  // Seconds from the start of the process until its public port accepted
  // a connection, and until drel-tiny reported its "connected" event (-1
  // for a tunnel without that event). Polled every 2 ms, alike for all.
  virtual double readySeconds() const { return -1; }
  virtual double connectedSeconds() const { return -1; }
  // What the tunnel's process has written so far (its events, ssh's
  // errors), for failure messages; empty for one in this process.
  virtual std::string output() const { return {}; }
  // Whether the tunnel's process still runs.
  virtual bool running() { return true; }
  // Ends the tunnel and waits until the node has closed its public port.
  // Returns an error text when it did not end cleanly.
  virtual std::string stop() = 0;
};

// The tunnel process's figures from /proc; ends the benchmark when they
// cannot be read.
ProcStat statOf(const Tunnel& t);

// A stack whose node keeps each event stream open, sending an empty line
// every second, and whose control plane accepts `apiKey`. A non-empty
// `ciphers` is the node's whole cipher list. Clients may ask for a
// terminal. A set `nodeAddress` gives the address the control plane names
// as the node's (a relay in front of it), asked at each call; while it
// gives an empty one, the node's own.
std::unique_ptr<test::TunnelStack> startStack(const std::string& apiKey,
                                              const std::string& ciphers = {},
                                              std::function<std::string()> nodeAddress = {});

// With `timeStart` the start waits until the public port accepts a
// connection (which the tunnel carries to the local service and closes at
// once) and, for drel-tiny, until its "connected" event; without, until the
// node holds the forward.
std::unique_ptr<Tunnel> startDrelTiny(test::TunnelStack& stack, const std::string& program,
                                      const std::string& apiKey, int sinkPort,
                                      bool timeStart = false);
// `cipher` is the one ssh must use, so that both clients encrypt alike.
// Plain, it runs "ssh -N -R"; with `terminal` it runs "ssh -tt -R" with the
// node's command in a terminal, which turns Nagle's algorithm off on both
// ends, and a stdin that stays open and silent. A non-zero `nodePort` is
// where ssh connects instead of the node's own port (a relay in front of
// it).
std::unique_ptr<Tunnel> startSshR(test::TunnelStack& stack, const std::string& cipher, int sinkPort,
                                  bool terminal = false, bool timeStart = false, int nodePort = 0);
// Sets *cipher to the cipher the component negotiated.
std::unique_ptr<Tunnel> startComponent(test::TunnelStack& stack, int sinkPort, std::string* cipher);

}  // namespace drel::bench
