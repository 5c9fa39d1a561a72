#pragma once
// A synchronous in-memory pipe: two connected stream ends. A write returns
// only when the other end has read all of it; there is no buffer. Closing
// one end makes reads at the other report the end of the stream and writes
// there fail. Both ends honour deadlines, also for reads and writes that
// are already waiting.

#include <utility>

#include "sdk/base/conn.h"

namespace drel {

// "io: read/write on closed pipe": an operation on an end that was closed.
const Error& errClosedPipe();

std::pair<ConnPtr, ConnPtr> memPipe();

}  // namespace drel
