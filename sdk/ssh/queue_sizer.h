#pragma once
// How much output may wait below the send round (scheduler.h): what the
// kernel holds unsent on the socket (TCP_NOTSENT_LOWAT) and the batch the
// write loop seals before each write (outbox.h). Both follow the link's
// delivery rate, as the kernel measures it, so that each holds about as
// much as the link sends in a millisecond or two: on a slow uplink a new
// message waits behind a few tens of KiB, while a fast one (loopback, a
// data centre) gets batches and a kernel queue large enough that the loop
// need not wake for every 64 KiB. Until the first measurement, and on
// sockets that are not TCP, the sizes are the slow link's. Loop-local.

#include <cstddef>

#include <drel/time.h>

namespace drel::ssh {

class QueueSizer {
 public:
  // The sizes before the link was measured.
  static constexpr std::size_t kInitialBatch = 64 * 1024;
  static constexpr std::size_t kInitialUnsent = 64 * 1024;

  // fd: the socket, which this sets up; it stays the caller's.
  explicit QueueSizer(int fd);

  // Re-sizes both from the socket's delivery rate, at most every few
  // milliseconds; the write loop calls it before it takes a batch.
  void update(TimePoint now);
  std::size_t batch() const { return batch_; }

 private:
  void setUnsent(std::size_t bytes);

  const int fd_;
  bool tcp_ = true;
  double rate_ = 0;  // bytes per second, smoothed
  std::size_t batch_ = kInitialBatch;
  std::size_t unsent_ = 0;
  TimePoint next_{};
};

}  // namespace drel::ssh
