#pragma once
// The tunnel's events on their way to Options::OnEvent: an ordered,
// bounded hand-off from the tunnel's loop to a thread of the tunnel's own,
// which calls the callback one event at a time, in the order handed in. A
// callback that blocks (a writer whose reader stopped reading) holds up
// only the coroutines that hand in events once the hand-off is full, never
// the loop.
//
// deliver() and finish() are called on the tunnel's executor; the callback
// runs on the event thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <drel/drel.h>
#include "sdk/base/loop.h"

namespace drel {

class EventThread {
 public:
  // Starts the thread when there is a callback; without one, events are
  // dropped. At most `backlog` events wait for the callback.
  EventThread(const Executor& ex, std::function<void(Event)> onEvent, std::size_t backlog);
  // Waits for the thread, which delivers what is queued first (finish()
  // normally has).
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Hands the event in. While the hand-off is full, the calling coroutine
  // waits, behind those that came first; a cancellation does not end the
  // wait, so an event handed in is delivered.
  Awaitable<void> deliver(Event ev);
  // After the last deliver(): waits until every event has reached the
  // callback and the thread has ended. A cancellation does not end it.
  Awaitable<void> finish();

 private:
  struct State;
  static void run(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
  std::thread thread_;
};

}  // namespace drel
