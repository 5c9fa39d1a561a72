/*
 * Links two stream ends in memory and copies one stream into another. Both ends share one
 * PipeState under a single mutex: write() publishes a pointer to the caller's bytes and blocks,
 * while read() at the other end copies them out and counts them down until zero releases the
 * writer.
 */
#include "sdk/base/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace drel {

const Error& errClosedPipe() {
  static const Error e = Error::make("io: read/write on closed pipe", ErrKind::closed);
  return e;
}

namespace {

struct PipeState {
  std::mutex m;
  // Shared by readers and writers of both directions, so notify_one could wake a thread that waits
  // for something else.
  std::condition_variable cv;
  // Data offered by the writer of each direction: direction 0 is written
  // by end 0 and read by end 1.
  const std::uint8_t* data[2] = {nullptr, nullptr};
  std::size_t left[2] = {0, 0};
  bool closed[2] = {false, false};
  Deadline readDl[2];
  Deadline writeDl[2];
  std::mutex writeMu[2];  // one write at a time per end
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), me_(side) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const int dir = 1 - me_;  // written by the other end
    std::unique_lock<std::mutex> lk(s_->m);
    for (;;) {
      if (s_->closed[me_]) return errClosedPipe();
      if (s_->left[dir] > 0) {
        // With 10 bytes offered and room for 4, left drops to 6 and the writer stays blocked until
        // later reads take the rest.
        const std::size_t n = std::min(buf.size(), s_->left[dir]);
        std::memcpy(buf.data(), s_->data[dir], n);
        s_->data[dir] += n;
        s_->left[dir] -= n;
        s_->cv.notify_all();
        return n;
      }
      if (s_->closed[1 - me_]) return errEOF();
      if (Error e = waitLocked(lk, s_->readDl[me_])) return e;
    }
  }

  Error write(std::span<const std::uint8_t> data) override {
    // Held through the waits, which release only m; otherwise a second write on this end would
    // overwrite the first one's data and left.
    std::lock_guard<std::mutex> wl(s_->writeMu[me_]);
    std::unique_lock<std::mutex> lk(s_->m);
    if (s_->closed[me_]) return errClosedPipe();
    if (s_->closed[1 - me_]) return errClosedPipe();
    if (data.empty()) return {};
    s_->data[me_] = data.data();
    s_->left[me_] = data.size();
    s_->cv.notify_all();
    Error err;
    while (s_->left[me_] > 0) {
      if (s_->closed[me_] || s_->closed[1 - me_]) {
        err = errClosedPipe();
        break;
      }
      if ((err = waitLocked(lk, s_->writeDl[me_]))) break;
    }
    // The bytes belong to the caller, so the pointer is withdrawn on failure too; a later read
    // could otherwise copy from freed memory.
    s_->data[me_] = nullptr;
    s_->left[me_] = 0;
    return err;
  }

  Error close() override {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->closed[me_]) return errClosedPipe();
    s_->closed[me_] = true;
    s_->cv.notify_all();
    return {};
  }

  NetAddr localAddr() const override { return {"pipe", "pipe"}; }
  NetAddr remoteAddr() const override { return {"pipe", "pipe"}; }

  Error setDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->readDl[me_] = s_->writeDl[me_] = t;
    s_->cv.notify_all();
    return {};
  }
  Error setReadDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->readDl[me_] = t;
    s_->cv.notify_all();
    return {};
  }
  Error setWriteDeadline(Deadline t) override {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->writeDl[me_] = t;
    s_->cv.notify_all();
    return {};
  }

 private:
  // One wait for a change; the deadline is read anew by the caller's loop.
  Error waitLocked(std::unique_lock<std::mutex>& lk, const Deadline& dl) {
    if (!dl) {
      s_->cv.wait(lk);
      return {};
    }
    if (Clock::now() >= *dl) return errTimeout();
    // Running out of time here is not yet an error: the caller's loop checks the state again, so
    // data that has just arrived still wins.
    s_->cv.wait_until(lk, *dl);
    return {};
  }

  std::shared_ptr<PipeState> s_;
  int me_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> memPipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

CopyResult copyStream(Conn& dst, Conn& src) {
  // Large enough to move a full SSH packet or socket buffer per call.
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBuf]);
  CopyResult r;
  for (;;) {
    auto n = src.read({buf.get(), kBuf});
    if (!n.ok()) {
      // End of stream is the normal finish and leaves r.err unset.
      if (!n.error().is(errEOF())) r.err = n.error();
      return r;
    }
    if (Error e = dst.write({buf.get(), *n})) {
      r.err = e;
      return r;
    }
    // Reached only after the whole chunk was written, so a failed write adds nothing.
    r.bytes += *n;
  }
}

}  // namespace drel
