#include "sdk/ssh/queue_sizer.h"

// The kernel's own tcp_info: glibc's copy ends before the delivery rate.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace drel::ssh {

namespace {

// How often the rate is read: often enough to follow a link that speeds
// up or slows down, rarely enough that the system call costs nothing.
constexpr auto kEvery = std::chrono::milliseconds(10);
// The time at the link's rate that each queue may hold, and their bounds:
// at least about one packet of ours, at most what a fast link needs.
constexpr double kUnsentSeconds = 0.002;
constexpr double kBatchSeconds = 0.001;
constexpr std::size_t kMinUnsent = 16 * 1024;
constexpr std::size_t kMaxUnsent = 2 * 1024 * 1024;
constexpr std::size_t kMinBatch = 16 * 1024;
constexpr std::size_t kMaxBatch = 256 * 1024;
// A slower reading pulls the smoothed rate down by this share of the
// difference; a faster one is taken as it is, so a link that speeds up
// gets room at once and one that slows down sheds it over a few readings.
constexpr double kSlowDown = 0.25;

std::size_t sized(double rate, double seconds, std::size_t least, std::size_t most) {
  return static_cast<std::size_t>(
      std::clamp(rate * seconds, static_cast<double>(least), static_cast<double>(most)));
}

}  // namespace

QueueSizer::QueueSizer(int fd) : fd_(fd) {
  setUnsent(kInitialUnsent);
}

void QueueSizer::setUnsent(std::size_t bytes) {
  if (!tcp_ || bytes == unsent_) return;
  const int v = static_cast<int>(bytes);
  // Fails on sockets that are not TCP (tests' socket pairs): they keep
  // what they have, and the batch its initial size.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) != 0) {
    tcp_ = false;
    return;
  }
  unsent_ = bytes;
}

void QueueSizer::update(TimePoint now) {
  if (!tcp_ || now < next_) return;
  next_ = now + kEvery;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
  // Kernels older than the delivery rate fill less: keep the initial sizes.
  if (len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) return;
  const auto sample = static_cast<double>(info.tcpi_delivery_rate);
  if (sample <= 0) return;
  rate_ = sample >= rate_ ? sample : rate_ + (sample - rate_) * kSlowDown;
  batch_ = sized(rate_, kBatchSeconds, kMinBatch, kMaxBatch);
  setUnsent(sized(rate_, kUnsentSeconds, kMinUnsent, kMaxUnsent));
}

}  // namespace drel::ssh
