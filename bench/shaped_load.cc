#include "bench/shaped_load.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bench/interrupt.h"
#include "bench/load.h"

namespace drel::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// More than any window moves: the download runs until the client closes.
constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One download, read on a thread of its own until stopped.
class Download {
 public:
  explicit Download(int port) : fd_(openDownload(port, kEndless)) {
    if (fd_ < 0) die("shaped link: a download could not start");
    reader_ = std::thread([this] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r <= 0) break;
        bytes_ += static_cast<std::uint64_t>(r);
      }
      ended_ = true;
    });
  }
  // Closing our end before the sink's makes the sink's next write fail:
  // that is how a download ends.
  ~Download() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::uint64_t bytes() const { return bytes_; }
  // Whether it ended before it was asked to.
  bool cut() const { return ended_ && !stopping_; }

 private:
  int fd_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// Sleeps for `s` seconds in short steps; false when interrupted.
bool pause(double s) {
  const auto end = Clock::now() + std::chrono::duration<double>(s);
  while (Clock::now() < end) {
    if (interrupted()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(
        50ms, std::chrono::duration_cast<Clock::duration>(end - Clock::now())));
  }
  return !interrupted();
}

}  // namespace

ShapedFigures shapedRun(int publicPort, const ShapedOptions& o) {
  ShapedFigures f;
  std::vector<std::unique_ptr<Download>> downloads;
  for (int i = 0; i < o.downloads; ++i) downloads.push_back(std::make_unique<Download>(publicPort));
  if (!pause(o.warmupSeconds)) {
    f.interrupted = true;
    return f;
  }

  std::vector<std::uint64_t> first;
  for (const auto& d : downloads) first.push_back(d->bytes());
  const auto t0 = Clock::now();
  // The requests go on a thread of their own, so that the window's end is
  // read on time while one waits for its answer.
  std::atomic<bool> windowOver{false};
  std::thread requests([&] {
    while (!windowOver && !interrupted()) {
      const double s = requestWithin(publicPort, o.answerLimit);
      if (s < 0) ++f.unanswered;
      f.latencies.push_back(s < 0 ? o.answerLimit : s);
      std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
    }
  });
  f.interrupted = !pause(o.seconds);
  const double window = since(t0);
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    const double bits = static_cast<double>(downloads[i]->bytes() - first[i]) * 8;
    f.downloadMbps.push_back(bits / window / 1e6);
    if (downloads[i]->cut()) ++f.downloadsEnded;
  }
  windowOver = true;
  // The last request ends within its limit.
  requests.join();
  return f;
}

double jainIndex(const std::vector<double>& rates) {
  double sum = 0, squares = 0;
  for (const double r : rates) {
    sum += r;
    squares += r * r;
  }
  if (rates.empty() || squares == 0) return 0;
  return sum * sum / (static_cast<double>(rates.size()) * squares);
}

}  // namespace drel::bench
