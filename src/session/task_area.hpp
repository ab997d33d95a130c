// Where the session hands its tasks: the protected area, seen through the one operation the
// session needs of it. The session never waits on the area's thread: it hands the task over and
// is called back with the answer.
//
// Thread-safety: submit and local_request_active may be called from any thread; `done` may be
// called on any thread, exactly once per submitted task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "records/frames.hpp"
#include "records/json/value.hpp"
#include "sealing/reply_batch.hpp"

namespace quil::session {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PlainBatch {
    json::Value batch;
};
struct SealedTask {
    records::SealedTaskFrame frame;
};

struct AreaTask {
    sealing::TaskContext context;
    std::variant<PlainBatch, SealedTask> payload;
    CancelFlag cancel;  // none: the task cannot be cancelled
};

// The area's answer: a reply batch (answered or refused), or the sealed answer of a sealed task.
struct Replied {
    sealing::ReplyBatch batch;
};
struct Sealed {
    records::SealedResult result;
};
using AreaAnswer = std::variant<Replied, Sealed>;

class TaskArea {
  public:
    virtual ~TaskArea() = default;
    // Raised while one of the local API's requests is inside the area.
    [[nodiscard]] virtual bool local_request_active() const = 0;
    // Hands the task over. `done` gets the answer, or none when the area is gone or dropped the
    // task unanswered.
    virtual void submit(AreaTask task, std::function<void(std::optional<AreaAnswer>)> done) = 0;
};

}  // namespace quil::session
