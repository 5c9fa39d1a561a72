/*
 * Opens many connections through a tunnel at once and checks that each carries bytes both ways,
 * with the echo service and the clients in child processes of the same program. Parent and
 * children map one file of counters and talk through it: the service posts its port and its
 * accepted and open counts, the clients pace themselves by the accepted count and post their
 * results, and the parent polls. start() brings up the service and run() launches clients against
 * a public port. The children enter through runManySubcommand(), so main has to offer it the
 * arguments before doing anything else.
 */
#include "bench/many_conns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/interrupt.h"
#include "bench/load.h"

namespace drel::bench {

// Lies in a file mapped by several processes, so it may hold plain 64-bit integers only, no
// pointers. All zero bytes are its valid starting state.
struct ManyCounters {
  std::int64_t port;      // the service's, once it listens
  std::int64_t accepted;  // by the service, in all
  std::int64_t open;      // held by the service now
  // The clients' figures, once `done` is 1; -1 for a time not taken.
  std::int64_t done;
  std::int64_t opened;
  std::int64_t served;
  std::int64_t openNs;
  std::int64_t echoNs;
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the clients wait for the service to accept one more connection
// before they give up, and for all echoes.
constexpr auto kStall = 10s;
constexpr auto kEchoLimit = 30s;
// How long the helper processes live at most; the caller ends them sooner.
constexpr auto kHelperLifetime = 10min;

// The counters are plain integers in shared memory, and atomic_ref makes each access atomic.
// Between processes this relies on 64-bit atomics being lock-free, as they are on 64-bit
// platforms.
std::int64_t get(std::int64_t& v) {
  return std::atomic_ref<std::int64_t>(v).load();
}
void put(std::int64_t& v, std::int64_t x) {
  std::atomic_ref<std::int64_t>(v).store(x);
}
void add(std::int64_t& v, std::int64_t d) {
  std::atomic_ref<std::int64_t>(v).fetch_add(d);
}

// The file must already have the struct's full size, since touching a mapped page beyond the end
// of a file raises SIGBUS. The mapping stays valid after the descriptor is closed.
ManyCounters* mapCounters(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(ManyCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<ManyCounters*>(p);
}

// Each connection takes a descriptor, and the soft limit is often far below the hard one. Raising
// it that far needs no privilege; if it fails, the process goes on with the old limit.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::int64_t nanosSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// The echo service: one thread, one epoll set, every byte read written
// straight back (a few bytes fit any send buffer).
int echoService(ManyCounters& c) {
  raiseFileLimit();
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l;
  if (l < 0 || ep < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l, 4096) != 0 || ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) != 0) {
    std::fprintf(stderr, "echo service: %s\n", std::strerror(errno));
    return 1;
  }
  // Posted only once the socket listens, because the parent takes a port other than 0 as the sign
  // that it can be connected to.
  put(c.port, ntohs(a.sin_port));
  std::array<epoll_event, 256> evs;
  char buf[4096];
  const auto end = Clock::now() + kHelperLifetime;
  while (Clock::now() < end) {
    // The timeout of 1000 ms lets the loop look at its end time even when nothing happens. A
    // failed wait gives -1, and the loop below is skipped.
    const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[static_cast<std::size_t>(i)].data.fd;
      if (fd == l) {
        // Bounded, so that a flood of new connections cannot keep the open ones from their echoes.
        // The set is level-triggered, so whatever is left in the backlog is reported again by the
        // next wait.
        for (int k = 0; k < 1024; ++k) {
          const int s = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (s < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) break;
            std::fprintf(stderr, "echo service: accept: %s\n", std::strerror(errno));
            // Ends the whole service, for instance when descriptors run out. run() notices the
            // exit and reports this log.
            return 1;
          }
          // Reuses the listener's event, whose EPOLLIN is still set; only the descriptor changes.
          ev.data.fd = s;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
          add(c.accepted, 1);
          add(c.open, 1);
        }
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        ::send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        // Closing the descriptor has already taken it out of the epoll set. The parent waits for
        // this count to fall to 0.
        add(c.open, -1);
      }
    }
  }
  return 0;
}

// Connection i's bytes: its number in decimal digits.
std::array<char, kEchoBytes> payload(std::size_t i) {
  // Filled from the last place backwards, with zeros in front: 42 ends in "42" after zeros only. A
  // number with more digits than fit keeps its lowest ones.
  std::array<char, kEchoBytes> out{};
  for (auto it = out.rbegin(); it != out.rend(); ++it, i /= 10)
    *it = static_cast<char>('0' + i % 10);
  return out;
}

// Sends each connection's bytes, then reads every echo. Returns how many
// came back whole, within kEchoLimit.
int echoAll(const std::vector<int>& fds) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 0;
  std::vector<std::array<char, kEchoBytes>> got(fds.size());
  std::vector<std::size_t> have(fds.size(), 0);
  int waiting = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const auto bytes = payload(i);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Carries the index, not the descriptor, as it leads to the buffer, the fill level and the
    // expected bytes alike.
    ev.data.u64 = i;
    // A connection that fails here is not waited for, and so is missing from the result.
    if (writeFull(fds[i], bytes.data(), bytes.size()) &&
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) == 0) {
      ++waiting;
    }
  }
  int served = 0;
  std::array<epoll_event, 256> evs;
  const auto end = Clock::now() + kEchoLimit;
  while (waiting > 0 && Clock::now() < end) {
    const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = evs[static_cast<std::size_t>(k)].data.u64;
      // Asks for no more than is still missing, so surplus bytes cannot run past the buffer.
      const ssize_t r = ::read(fds[i], got[i].data() + have[i], got[i].size() - have[i]);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r > 0) {
        have[i] += static_cast<std::size_t>(r);
        if (have[i] < got[i].size()) continue;
        // Connections differ in their bytes, so an echo delivered to the wrong one is not counted.
        if (got[i] == payload(i)) ++served;
      }
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      // Reached once per connection, whether its echo is complete or it broke off. The removal
      // above is what ensures that: a closed connection stays readable and would otherwise be
      // counted down again.
      --waiting;
    }
  }
  ::close(ep);
  return served;
}

// The public clients: open `count` connections, at most kManyOnTheirWay
// of them not yet at the service; then each echoes; then all stay open
// until this process is ended.
int publicClients(ManyCounters& c, int port, int count) {
  raiseFileLimit();
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  // The service's count is never set back, so arrivals are measured from where it stands now.
  const std::int64_t base = get(c.accepted);
  std::int64_t seen = base;
  auto progress = Clock::now();
  // Until the service has accepted `n` of ours; false after kStall without
  // one more.
  auto arrived = [&](std::int64_t n) {
    for (;;) {
      const std::int64_t now = get(c.accepted);
      if (now != seen) {
        seen = now;
        progress = Clock::now();
      }
      if (now - base >= n) return true;
      // The limit runs from the last arrival, not from the start, so a slow but steady tunnel is
      // not cut off.
      if (Clock::now() - progress > kStall) return false;
      std::this_thread::sleep_for(50us);
    }
  };

  const auto t0 = Clock::now();
  bool stalled = false;
  for (int i = 0; i < count && !stalled; ++i) {
    // With K for kManyOnTheirWay: while fewer than K are open the argument is 0 or less and this
    // returns at once. With K open it is 1, so one must have arrived before the next is dialed.
    stalled = !arrived(static_cast<std::int64_t>(fds.size()) - kManyOnTheirWay + 1);
    if (stalled) break;
    const int fd = dialLoopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "public clients: connection %d: %s\n", i + 1, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  stalled = stalled || !arrived(static_cast<std::int64_t>(fds.size()));
  // Capped at our own connections, as the service's count also includes any that others made to
  // it.
  const std::int64_t opened = std::min<std::int64_t>(seen - base, std::ssize(fds));
  if (stalled) {
    std::fprintf(stderr, "public clients: the service accepted none for %llds; %lld of %d there\n",
                 static_cast<long long>(kStall.count()), static_cast<long long>(opened), count);
  }
  put(c.opened, opened);
  // A time is posted only when all `count` arrived; for fewer it would not compare with a full
  // run.
  put(c.openNs, opened == count ? nanosSince(t0) : -1);

  const auto t1 = Clock::now();
  const int served = echoAll(fds);
  put(c.served, served);
  put(c.echoNs, served == count ? nanosSince(t1) : -1);
  // Must be the last store: the parent reads the other figures as soon as it sees this one.
  put(c.done, 1);

  // Staying alive is what holds the connections open for the parent's whileOpen().
  const auto end = Clock::now() + kHelperLifetime;
  while (Clock::now() < end) std::this_thread::sleep_for(1s);
  return 0;
}

std::string logOf(const test::TempDir& dir, const char* name) {
  return test::readFile(dir.file(name));
}

}  // namespace

std::unique_ptr<ManyConnections> ManyConnections::start(const std::string& self) {
  std::unique_ptr<ManyConnections> m(new ManyConnections);
  m->self_ = self;
  auto dir = test::TempDir::create("bench-many");
  if (!dir.ok()) die(dir.error().text());
  m->dir_ = std::move(*dir);
  const std::string path = m->dir_.file("counters");
  // Gives the file its full size before anyone maps it, and starts every counter at 0.
  if (Error e = test::writeFile(path, std::string(sizeof(ManyCounters), '\0'))) die(e.text());
  m->counters_ = mapCounters(path);
  if (m->counters_ == nullptr) die("map " + path + ": " + std::strerror(errno));
  auto p = test::Process::spawn({self, "--many-echo", path}, m->dir_.file("echo.log"));
  if (!p.ok()) die("echo service: " + p.error().text());
  m->echo_ = std::move(*p);
  // Waits up to 500 * 10 ms = 5 s, less if the service exits. The port, not the reason the loop
  // ended, then decides.
  for (int i = 0; i < 500 && get(m->counters_->port) == 0 && !m->echo_->exited(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (get(m->counters_->port) == 0) {
    die("the echo service did not start: " + logOf(m->dir_, "echo.log"));
  }
  return m;
}

ManyConnections::~ManyConnections() {
  // Either member may still be unset here, when die() throws part-way through start().
  if (echo_) echo_->kill();
  if (counters_ != nullptr) ::munmap(counters_, sizeof(ManyCounters));
}

int ManyConnections::servicePort() const {
  return static_cast<int>(get(counters_->port));
}

ManyFigures ManyConnections::run(int publicPort, int count,
                                 const std::function<void()>& whileOpen) {
  ManyCounters& c = *counters_;
  ManyFigures f;
  auto p = test::Process::spawn({self_, "--many-clients", dir_.file("counters"),
                                 std::to_string(publicPort), std::to_string(count)},
                                dir_.file("clients.log"));
  if (!p.ok()) die("public clients: " + p.error().text());
  test::Process& clients = **p;
  // The clients give up on their own long before this.
  for (int i = 0; i < 60000 && get(c.done) == 0; ++i) {
    // Leaves the figures at their defaults and does not call whileOpen().
    if (interrupted()) return f;
    if (clients.exited()) die("the public clients ended early: " + logOf(dir_, "clients.log"));
    if (echo_->exited()) die("the echo service ended: " + logOf(dir_, "echo.log"));
    std::this_thread::sleep_for(10ms);
  }
  if (get(c.done) == 0) die("the public clients did not finish within 10 minutes");
  // A non-empty log does not end the run: clients that stalled or could not connect still post
  // what they reached.
  if (const std::string log = logOf(dir_, "clients.log"); !log.empty()) {
    std::fprintf(stderr, "    %s", log.c_str());
  }
  f.opened = static_cast<int>(get(c.opened));
  f.served = static_cast<int>(get(c.served));
  // -1 stands for a time not taken, and the figure then keeps its default.
  if (get(c.openNs) >= 0) f.openSeconds = static_cast<double>(get(c.openNs)) / 1e9;
  if (get(c.echoNs) >= 0) f.echoSeconds = static_cast<double>(get(c.echoNs)) / 1e9;
  // Called while the clients still hold their connections, so what it measures includes them.
  whileOpen();
  clients.kill();
  // Killing the clients closes all their sockets at once. The tunnel then has up to 3000 * 10 ms =
  // 30 s to pass the closes on, and what the service still holds after that is reported as
  // leftOpen.
  for (int i = 0; i < 3000 && get(c.open) > 0 && !interrupted(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  f.leftOpen = static_cast<int>(get(c.open));
  return f;
}

// Returns -1 when the arguments name no helper, and main should then go on as usual. Any other
// value is the exit status of a helper that has run, with 2 for wrong arguments.
int runManySubcommand(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string what = argv[1];
  if (what != "--many-echo" && what != "--many-clients") return -1;
  ManyCounters* c = argc >= 3 ? mapCounters(argv[2]) : nullptr;
  if (c == nullptr) {
    std::fprintf(stderr, "%s: no counters to map\n", what.c_str());
    return 2;
  }
  if (what == "--many-echo") return echoService(*c);
  // The program, the option, the counters' path, the port and the count make five.
  if (argc != 5) return 2;
  return publicClients(*c, std::atoi(argv[3]), std::atoi(argv[4]));
}

}  // namespace drel::bench
