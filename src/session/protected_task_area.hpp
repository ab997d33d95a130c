// The session's task area over the protected area.
#pragma once

#include <memory>

#include "protected/area.hpp"
#include "session/task_area.hpp"

namespace quil::session {

[[nodiscard]] std::shared_ptr<TaskArea> make_protected_task_area(protected_area::ProtectedArea area);

}  // namespace quil::session
