#include "cmd/drel-tiny/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

#include "cmd/drel-tiny/printer.h"
#include "sdk/base/loop.h"

namespace drel::cli {

std::unique_ptr<ServiceNotifier> ServiceNotifier::open(std::string_view address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() < 2 || address.size() > sizeof addr.sun_path) return nullptr;
  if (address.front() != '/' && address.front() != '@') return nullptr;
  std::memcpy(addr.sun_path, address.data(), address.size());
  // An abstract name starts with a NUL byte and is exactly as long as given.
  if (address.front() == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(fd, addr, len));
}

ServiceNotifier::ServiceNotifier(int fd, const sockaddr_un& addr, socklen_t addrLen)
    : fd_(fd), addr_(addr), addrLen_(addrLen) {}

ServiceNotifier::~ServiceNotifier() {
  ::close(fd_);
}

bool ServiceNotifier::send(std::string_view message) const {
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
  return false;
}

namespace {

// The printer's line as one value: no line feed at the end, none inside.
std::string statusLine(const Event& e, const std::string& address) {
  std::string line = textLine(e, address);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// What the status says, and what it said last. The event thread sets the
// line; the loop's ticker adds changed counts.
class Status {
 public:
  Status(std::shared_ptr<const ServiceNotifier> notifier, std::shared_ptr<const TunnelStats> stats)
      : notifier_(std::move(notifier)), stats_(std::move(stats)) {}

  // A connection event's line; the first "connected" makes the service ready.
  void line(std::string line, bool connected) {
    std::lock_guard<std::mutex> lk(m_);
    line_ = std::move(line);
    const bool first = connected && !std::exchange(ready_, true);
    sendLocked(first ? "READY=1\n" : "", stats_->Snapshot());
  }
  // The counts now: sent again when they changed since the last status.
  void counts() {
    std::lock_guard<std::mutex> lk(m_);
    if (line_.empty()) return;
    const StatsSnapshot s = stats_->Snapshot();
    if (s.ConnectionsOpen != open_ || s.Reconnects != reconnects_) sendLocked("", s);
  }

 private:
  void sendLocked(std::string_view before, const StatsSnapshot& s) {
    open_ = s.ConnectionsOpen;
    reconnects_ = s.Reconnects;
    const auto open = static_cast<std::uint64_t>(std::max<std::int64_t>(open_, 0));
    notifier_->send(std::string(before) + "STATUS=" + line_ + " (" +
                    plural(open, "connection open", "connections open") + ", " +
                    plural(reconnects_, "reconnect", "reconnects") + ")");
  }

  const std::shared_ptr<const ServiceNotifier> notifier_;
  const std::shared_ptr<const TunnelStats> stats_;
  std::mutex m_;
  std::string line_;
  bool ready_ = false;
  std::int64_t open_ = 0;
  std::uint64_t reconnects_ = 0;
};

// Looks at the counts every `every` until `ended` is set.
Awaitable<void> countsTicker(std::shared_ptr<Status> status, Duration every, Signal ended) {
  while (!ended.isSet()) {
    co_await (ended.wait() || sleepFor(every));
    if (!ended.isSet()) status->counts();
  }
}

// `forward`, with the service manager kept informed through `notifier`.
Awaitable<Error> notifying(ForwardFn forward, std::shared_ptr<const ServiceNotifier> notifier,
                           std::shared_ptr<const TunnelStats> stats, Duration countsEvery,
                           std::string addr, Options options) {
  auto status = std::make_shared<Status>(notifier, std::move(stats));
  // The event thread's, one event at a time.
  options.OnEvent = [next = std::move(options.OnEvent), status, address = addr](Event e) {
    const bool connected = e.Type == EventType::Connected;
    const bool isStatus =
        connected || e.Type == EventType::Reconnected || e.Type == EventType::Reconnecting;
    std::string line = isStatus ? statusLine(e, address) : std::string();
    if (next) next(std::move(e));
    if (isStatus) status->line(std::move(line), connected);
  };
  // Named: GCC 12 mishandles temporaries in a co_await's operand.
  std::function<Awaitable<void>(Signal)> ticker = [status, countsEvery](Signal ended) {
    return countsTicker(status, countsEvery, ended);
  };
  Error err =
      co_await forwardBeside(forward, std::move(addr), std::move(options), std::move(ticker));
  notifier->send("STOPPING=1");
  co_return err;
}

}  // namespace

ForwardFn notifyingForward(ForwardFn forward, const Getenv& getenv,
                           std::shared_ptr<const TunnelStats> stats, Duration countsEvery) {
  std::shared_ptr<const ServiceNotifier> notifier = ServiceNotifier::open(getenv("NOTIFY_SOCKET"));
  if (notifier == nullptr) return forward;
  return [forward = std::move(forward), notifier, stats = std::move(stats), countsEvery](
             std::string addr, Options options) {
    return notifying(forward, notifier, stats, countsEvery, std::move(addr), std::move(options));
  };
}

}  // namespace drel::cli
