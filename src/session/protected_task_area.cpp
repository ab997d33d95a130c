#include "session/protected_task_area.hpp"

#include <utility>

namespace quil::session {
namespace {

namespace pa = protected_area;

// A refusal is a reply batch like any other for the session: it frames both the same way.
std::optional<AreaAnswer> answer_of(std::optional<pa::TaskReply> reply) {
    if (!reply) return std::nullopt;
    return std::visit(
        [](auto&& r) -> AreaAnswer {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, pa::Sealed>) {
                return Sealed{std::move(r.result)};
            } else {
                return Replied{std::move(r.batch)};
            }
        },
        std::move(*reply));
}

class ProtectedTaskArea final : public TaskArea {
  public:
    explicit ProtectedTaskArea(pa::ProtectedArea area) : m_area(std::move(area)) {}

    [[nodiscard]] bool local_request_active() const override {
        return m_area.local_request_inside();
    }

    void submit(AreaTask task, std::function<void(std::optional<AreaAnswer>)> done) override {
        std::optional<pa::ReplyReceiver<pa::TaskReply>> receiver;
        if (auto* plain = std::get_if<PlainBatch>(&task.payload)) {
            receiver = m_area.submit_plain_batch(std::move(task.context), std::move(plain->batch),
                                                 std::move(task.cancel));
        } else {
            receiver =
                m_area.submit_sealed_task(std::move(std::get<SealedTask>(task.payload).frame),
                                          std::move(task.context), std::move(task.cancel));
        }
        if (!receiver) {
            done(std::nullopt);
            return;
        }
        // Runs on the area's thread (or a task thread of it) when the answer is sent or the
        // request is dropped unanswered.
        std::move(*receiver).on_ready([done = std::move(done)](std::optional<pa::TaskReply> reply) {
            done(answer_of(std::move(reply)));
        });
    }

  private:
    pa::ProtectedArea m_area;
};

}  // namespace

std::shared_ptr<TaskArea> make_protected_task_area(protected_area::ProtectedArea area) {
    return std::make_shared<ProtectedTaskArea>(std::move(area));
}

}  // namespace quil::session
