#pragma once
// The tunnels a benchmark compares, each joining a public port on the
// local stack's sshd to the sink:
//   - the drel-tiny program, run as users run it ("drel-tiny http PORT"
//     against the stack's control plane);
//   - OpenSSH's "ssh -R 0:127.0.0.1:PORT" against the same sshd;
//   - our SSH component alone, in this process (its remote forward and a
//     plain copy both ways), without the library and the program around it.

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/tunnel_stack.h"

namespace drel::bench {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Where a public client connects.
  virtual int publicPort() const = 0;
  // The process that carries the tunnel; 0 for one in this process.
  virtual pid_t pid() const { return 0; }
  // Ends the tunnel and waits until the node has closed its public port.
  // Returns an error text when it did not end cleanly.
  virtual std::string stop() = 0;
};

// A stack whose node keeps each event stream open, sending an empty line
// every second, and whose control plane accepts `apiKey`.
std::unique_ptr<test::TunnelStack> startStack(const std::string& apiKey);

std::unique_ptr<Tunnel> startDrelTiny(test::TunnelStack& stack, const std::string& program,
                                      const std::string& apiKey, int sinkPort);
// `cipher` is the one ssh must use, so that both clients encrypt alike.
std::unique_ptr<Tunnel> startSshR(test::TunnelStack& stack, const std::string& cipher,
                                  int sinkPort);
// Sets *cipher to the cipher the component negotiated.
std::unique_ptr<Tunnel> startComponent(test::TunnelStack& stack, int sinkPort, std::string* cipher);

}  // namespace drel::bench
