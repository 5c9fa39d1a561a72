#pragma once
// The two ends of a benchmark's traffic, on plain blocking sockets so that
// they cost the same whatever tunnel is measured: the local service (a
// sink) and the public client (the drivers).
//
// Every connection starts with a kReq-byte header. Its first byte names
// what follows:
//   'q'  request-answer: the sink answers with kReq bytes, then waits for
//        the client to close;
//   'b'  bulk upload: bytes 1-8 hold a count (little-endian); the sink
//        reads that many more bytes and answers one byte;
//   'd'  bulk download: bytes 1-8 hold a count; the sink sends that many
//        bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace drel::bench {

inline constexpr std::size_t kReq = 64;
inline constexpr int kIoLimitSeconds = 30;

// Prints "PROGRAM: what" and exits with status 1; after dieByThrowing(),
// throws Died instead, for a main thread that stops what it started
// before it exits. Only for programs that call die() from one thread.
[[noreturn]] void die(const std::string& what);
struct Died {};
void dieByThrowing();

// A listening TCP socket on 127.0.0.1 at a free port, which *port gets;
// `what` starts the message when it cannot listen, which ends the run.
int listenLoopback(int backlog, int* port, const std::string& what);

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
// Its reads and writes give up after kIoLimitSeconds, so a stalled tunnel ends
// the run instead of hanging it.
int dialLoopback(int port);
bool readFull(int fd, void* p, std::size_t n);
bool writeFull(int fd, const void* p, std::size_t n);

// The local service on 127.0.0.1, one thread per connection.
class Sink {
 public:
  Sink();
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

// Sends `bytes` through one connection to port and waits for the sink's
// answer. Returns the seconds from connect to answer.
double bulkUpload(int port, std::uint64_t bytes);
// Asks the sink for `bytes` through one connection and reads them all.
// Returns the seconds from connect to the last byte.
double bulkDownload(int port, std::uint64_t bytes);

// `count` sequential request-answer connections to port: connect, request,
// answer, close. Returns each connection's seconds.
std::vector<double> requestRuns(int port, int count);
// One request-answer connection that waits at most `limitSeconds` for the
// answer: its seconds, or -1 when the connect failed or no whole answer
// came in time.
double requestWithin(int port, double limitSeconds);
// Connects to port and asks the sink for `bytes`: the descriptor, for the
// caller to read from and close; -1 on failure.
int openDownload(int port, std::uint64_t bytes);

// `count` request-answer connections open at once: all connect and send
// their requests, then every answer is read. Returns the descriptors, for
// the caller to close.
std::vector<int> openRequests(int port, int count);

}  // namespace drel::bench
