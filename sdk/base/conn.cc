#include "sdk/base/conn.h"

#include <cstring>
#include <vector>

namespace drel {

const Error& errEOF() {
  static const Error e = Error::make("EOF", ErrKind::eof);
  return e;
}

const Error& errTimeout() {
  static const Error e = Error::make("i/o timeout", ErrKind::timeout);
  return e;
}

const Error& errConnClosed() {
  static const Error e = Error::make("use of closed network connection", ErrKind::closed);
  return e;
}

const Error& errClosedPipe() {
  static const Error e = Error::make("io: read/write on closed pipe", ErrKind::closed);
  return e;
}

Awaitable<CopyResult> copyStream(Conn& dst, Conn& src) {
  CopyResult r;
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await src.read(buf);
    if (!n.ok()) {
      if (!n.error().is(errEOF())) r.err = n.error();
      co_return r;
    }
    if (Error e = co_await dst.write(std::span(buf).first(*n))) {
      r.err = e;
      co_return r;
    }
    r.bytes += *n;
  }
}

namespace {

struct PipeState {
  explicit PipeState(const Executor& ex) : changed(ex) {}
  // Data offered by the writer of each direction: direction 0 is written
  // by end 0 and read by end 1.
  std::span<const std::uint8_t> offered[2];
  bool writing[2] = {false, false};
  bool closed[2] = {false, false};
  Deadline readDl[2];
  Deadline writeDl[2];
  // Data, closes and deadline changes wake every waiter, which looks again.
  Notifier changed;
};

bool passed(const Deadline& d) {
  return d && Clock::now() >= *d;
}

// One wait for a change, cut short by the deadline.
Awaitable<void> waitChange(PipeState& s, Deadline d) {
  if (d) {
    co_await (s.changed.wait() || sleepUntil(*d));
  } else {
    co_await s.changed.wait();
  }
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), me_(side) {}
  ~PipeEnd() override { close(); }

  Awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    const int dir = 1 - me_;  // written by the other end
    for (;;) {
      if (s->closed[me_]) co_return errClosedPipe();
      if (!s->offered[dir].empty()) {
        const std::size_t n = std::min(buf.size(), s->offered[dir].size());
        std::memcpy(buf.data(), s->offered[dir].data(), n);
        s->offered[dir] = s->offered[dir].subspan(n);
        s->changed.notifyAll();
        co_return n;
      }
      if (s->closed[dir]) co_return errEOF();
      if (passed(s->readDl[me_])) co_return errTimeout();
      co_await waitChange(*s, s->readDl[me_]);
    }
  }

  Awaitable<Error> write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    if (s->closed[me_] || s->closed[1 - me_]) co_return errClosedPipe();
    if (s->writing[me_]) co_return Error::make("io: concurrent write on pipe");
    if (data.empty()) co_return Error{};
    if (passed(s->writeDl[me_])) co_return errTimeout();
    // The reader copies straight from `data`; it is withdrawn on every way
    // out, a cancellation included.
    struct Offer {
      PipeState& s;
      int me;
      ~Offer() {
        s.offered[me] = {};
        s.writing[me] = false;
      }
    } offer{*s, me_};
    s->writing[me_] = true;
    s->offered[me_] = data;
    s->changed.notifyAll();
    for (;;) {
      if (s->offered[me_].empty()) co_return Error{};
      if (s->closed[me_] || s->closed[1 - me_]) co_return errClosedPipe();
      if (passed(s->writeDl[me_])) co_return errTimeout();
      co_await waitChange(*s, s->writeDl[me_]);
    }
  }

  Error close() override {
    if (s_->closed[me_]) return errClosedPipe();
    s_->closed[me_] = true;
    s_->changed.notifyAll();
    return {};
  }

  NetAddr localAddr() const override { return {"pipe", "pipe"}; }
  NetAddr remoteAddr() const override { return {"pipe", "pipe"}; }

  Error setDeadline(Deadline t) override {
    s_->readDl[me_] = s_->writeDl[me_] = t;
    s_->changed.notifyAll();
    return {};
  }
  Error setReadDeadline(Deadline t) override {
    s_->readDl[me_] = t;
    s_->changed.notifyAll();
    return {};
  }
  Error setWriteDeadline(Deadline t) override {
    s_->writeDl[me_] = t;
    s_->changed.notifyAll();
    return {};
  }

 private:
  std::shared_ptr<PipeState> s_;
  const int me_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> memPipe(const Executor& ex) {
  auto s = std::make_shared<PipeState>(ex);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace drel
