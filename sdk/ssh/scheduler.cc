/*
 * Shares a connection's sending capacity by keeping senders in two linked lists and serving fresh_
 * before old_. add() puts a sender in fresh_, and fill() moves it to old_ once its byte allowance
 * is spent. The links live inside the senders, so one must be removed before it is destroyed.
 */
#include "sdk/ssh/scheduler.h"

#include "sdk/ssh/transport.h"

namespace drel::ssh {

void Scheduler::add(Sender& s) {
  if (s.list_ != kNone) return;
  s.deficit_ = kQuantum;
  append(kFresh, s);
  t_.dataReady();
}

void Scheduler::remove(Sender& s) {
  if (s.list_ == kNone) return;
  unlink(s);
  s.deficit_ = 0;
}

void Scheduler::fill() {
  while (t_.canSendData()) {
    Sender* s = fresh_.head ? fresh_.head : old_.head;
    if (!s) return;
    // Overshoot is carried over as debt: two messages of 20000 bytes leave 32768 at -7232, so the
    // next turn starts with 25536.
    if (s->deficit_ <= 0) {
      // Its turn is over: to the back of the round, with a new quantum.
      s->deficit_ += kQuantum;
      unlink(*s);
      append(kOld, *s);
      continue;
    }
    const std::size_t n = s->sendTurn();
    if (n == 0) {
      remove(*s);
      continue;
    }
    s->deficit_ -= static_cast<std::int64_t>(n);
  }
}

void Scheduler::clear() {
  while (Sender* s = fresh_.head ? fresh_.head : old_.head) remove(*s);
}

void Scheduler::append(int which, Sender& s) {
  List& l = list(which);
  s.list_ = which;
  s.prev_ = l.tail;
  s.next_ = nullptr;
  if (l.tail) {
    l.tail->next_ = &s;
  } else {
    l.head = &s;
  }
  l.tail = &s;
}

void Scheduler::unlink(Sender& s) {
  List& l = list(s.list_);
  if (s.prev_) {
    s.prev_->next_ = s.next_;
  } else {
    l.head = s.next_;
  }
  if (s.next_) {
    s.next_->prev_ = s.prev_;
  } else {
    l.tail = s.prev_;
  }
  s.prev_ = s.next_ = nullptr;
  s.list_ = kNone;
}

}  // namespace drel::ssh
