#pragma once
// Fair turns for the channel data of one connection: a deficit round robin
// by bytes over the channels that have data and may send it.
//
// The write loop pulls (outbox.h): each time it is about to take a batch it
// calls fill(), and the channels in turn build DATA messages in place, a
// packet at a time, until the batch is full. A channel's turn lasts until
// it has sent a quantum (about one packet) or has nothing more; then it goes
// to the back of the round. A channel that has just joined (a new
// connection's answer, a short request) is served before the ones that
// have been sending all along, for one quantum; after that it queues with
// them. So a short exchange never waits behind long ones, and long ones
// share the link equally whatever their packet sizes.
//
// The round knows senders, not windows: a channel joins when it has data
// and window, and leaves when it has neither (channel.h). Loop-local.

#include <cstddef>
#include <cstdint>

namespace drel::ssh {

class Transport;

// A member of the round.
class Sender {
 public:
  Sender() = default;
  virtual ~Sender() = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends one DATA message now, built in place; returns its data bytes,
  // or 0 when there is nothing to send (the sender then leaves the round).
  virtual std::size_t sendTurn() = 0;

 private:
  friend class Scheduler;
  Sender* prev_ = nullptr;
  Sender* next_ = nullptr;
  int list_ = 0;  // which list of the scheduler holds it; 0: none
  std::int64_t deficit_ = 0;
};

class Scheduler {
 public:
  // What a sender may send per turn.
  static constexpr std::int64_t kQuantum = 32 * 1024;

  explicit Scheduler(Transport& t) : t_(t) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The sender has data and may send it: it joins the round (nothing
  // happens when it is in already) and the write loop is woken.
  void add(Sender& s);
  // It leaves the round; nothing happens when it is not in.
  void remove(Sender& s);
  // Fills the transport's batch in turns (the write loop's data source).
  void fill();
  // Everybody leaves (the connection has ended).
  void clear();

 private:
  struct List {
    Sender* head = nullptr;
    Sender* tail = nullptr;
  };
  enum : int { kNone, kFresh, kOld };

  List& list(int which) { return which == kFresh ? fresh_ : old_; }
  void append(int which, Sender& s);
  void unlink(Sender& s);

  Transport& t_;
  List fresh_;  // joined since its last turn ended: served first
  List old_;
};

}  // namespace drel::ssh
