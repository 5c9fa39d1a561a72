#pragma once
// Many connections open at once through one tunnel, each echoing a few
// bytes. The public clients and the local echo service each hold one
// descriptor per connection, more than one process may hold together, so
// each runs in a process of its own: this program started again with a
// hidden sub-command, its open-file limit raised to the hard limit. The
// processes share their counters through a small file that all map.
//
// The clients connect one after the other, with at most kManyOnTheirWay
// connections connected but not yet accepted by the service through the
// tunnel: more would overflow the node's listen queue, and a client whose
// SYN is dropped tries again only a second later. Once the service holds
// them all, every client sends kEchoBytes and reads them back; then all
// stay open until the caller has looked at the tunnel.

#include <functional>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::bench {

inline constexpr int kManyOnTheirWay = 100;
inline constexpr int kEchoBytes = 8;

// What the processes tell each other, in the file they all map.
struct ManyCounters;
struct ManyFigures {
  int opened = 0;  // connected and accepted by the service
  int served = 0;  // whose bytes came back whole
  // From the first connect until the service accepted the last; -1 when
  // not all arrived.
  double openSeconds = -1;
  // From the first send until the last echo; -1 when not all came back.
  double echoSeconds = -1;
  // Connections the service still held 30 s after the clients closed
  // theirs: the tunnel did not pass the close on.
  int leftOpen = 0;
};

class ManyConnections {
 public:
  // Starts the echo service; `self` is this program's absolute path.
  static std::unique_ptr<ManyConnections> start(const std::string& self);
  ~ManyConnections();
  ManyConnections(const ManyConnections&) = delete;
  ManyConnections& operator=(const ManyConnections&) = delete;

  int servicePort() const;
  // Opens `count` connections to 127.0.0.1:publicPort and has each echo;
  // calls `whileOpen` with all still open; then closes them and waits for
  // the service to see them closed. Returns early, with what it has, when
  // the run is interrupted.
  ManyFigures run(int publicPort, int count, const std::function<void()>& whileOpen);

 private:
  ManyConnections() = default;

  std::string self_;
  test::TempDir dir_;
  ManyCounters* counters_ = nullptr;
  std::unique_ptr<test::Process> echo_;
};

// For main: runs the hidden sub-command that argv names and returns its
// exit status; -1 when argv names none.
int runManySubcommand(int argc, char** argv);

}  // namespace drel::bench
