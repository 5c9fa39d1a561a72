#include "cmd/drel-tiny/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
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

// `forward`, with the service manager kept informed through `notifier`.
Awaitable<Error> notifying(ForwardFn forward, std::shared_ptr<const ServiceNotifier> notifier,
                           std::string addr, Options options) {
  // The event thread's, one event at a time.
  auto ready = std::make_shared<bool>(false);
  options.OnEvent = [next = std::move(options.OnEvent), notifier, ready, address = addr](Event e) {
    const bool connected = e.Type == EventType::Connected;
    const bool status =
        connected || e.Type == EventType::Reconnected || e.Type == EventType::Reconnecting;
    const std::string line = status ? statusLine(e, address) : std::string();
    if (next) next(std::move(e));
    if (!status) return;
    const bool first = connected && !std::exchange(*ready, true);
    notifier->send((first ? "READY=1\nSTATUS=" : "STATUS=") + line);
  };
  Error err = co_await forward(std::move(addr), std::move(options));
  notifier->send("STOPPING=1");
  co_return err;
}

}  // namespace

ForwardFn notifyingForward(ForwardFn forward, const Getenv& getenv) {
  std::shared_ptr<const ServiceNotifier> notifier = ServiceNotifier::open(getenv("NOTIFY_SOCKET"));
  if (notifier == nullptr) return forward;
  return [forward = std::move(forward), notifier](std::string addr, Options options) {
    return notifying(forward, notifier, std::move(addr), std::move(options));
  };
}

}  // namespace drel::cli
