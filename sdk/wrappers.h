#pragma once
// Connection wrappers: a tracked connection tells the session when it is
// closed; a bridged one puts an in-memory pipe in front of a forwarded
// connection so that its user gets deadlines.

#include <functional>

#include "sdk/base/conn.h"
#include "sdk/base/loop.h"

namespace drel {

// A forwarded connection whose close runs `release` once.
ConnPtr trackedConn(ConnPtr conn, std::function<void()> release);
// Puts an in-memory pipe between conn and its user: the user's end honours
// deadlines and reports conn's addresses. The two copies run in `tasks`.
ConnPtr bridge(ConnPtr conn, TaskGroup& tasks);

}  // namespace drel
