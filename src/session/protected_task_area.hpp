// The session's task area backed by the protected area: each task goes over the area's request
// channel and its answer comes back on the area's side, through the reply channel's callback,
// so the session never waits on the area.
//
// Thread-safety: as TaskArea; the handle is shared with the run loop.
#pragma once

#include <memory>

#include "protected/area.hpp"
#include "session/task_area.hpp"

namespace quil::session {

[[nodiscard]] std::shared_ptr<TaskArea> make_protected_task_area(
    protected_area::ProtectedArea area);

}  // namespace quil::session
