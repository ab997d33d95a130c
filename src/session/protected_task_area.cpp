#include "session/protected_task_area.hpp"

#include <thread>

namespace quil::session {
namespace {

class AreaDoor final : public TaskArea {
  public:
    explicit AreaDoor(protected_area::ProtectedArea area) : m_area(std::move(area)) {}

    bool local_request_active() const override { return m_area.local_request_inside(); }

    void submit(AreaTask task, std::function<void(std::optional<AreaAnswer>)> done) override {
        std::optional<protected_area::ReplyReceiver<protected_area::TaskReply>> receiver;
        if (auto* plain = std::get_if<PlainBatch>(&task.payload)) {
            receiver = m_area.submit_plain_batch(std::move(task.context), std::move(plain->batch),
                                                 std::move(task.cancel));
        } else {
            auto& sealed = std::get<SealedTask>(task.payload);
            receiver = m_area.submit_sealed_task(std::move(sealed.frame), std::move(task.context),
                                                 std::move(task.cancel));
        }
        if (!receiver) {
            done(std::nullopt);
            return;
        }
        std::thread([receiver = std::move(*receiver), done = std::move(done)]() mutable {
            std::optional<protected_area::TaskReply> reply = receiver.wait();
            if (!reply) {
                done(std::nullopt);
            } else if (auto* r = std::get_if<protected_area::Replied>(&*reply)) {
                done(AreaAnswer(Replied{std::move(r->batch)}));
            } else if (auto* f = std::get_if<protected_area::Refused>(&*reply)) {
                done(AreaAnswer(Replied{std::move(f->batch)}));
            } else {
                done(AreaAnswer(Sealed{std::move(std::get<protected_area::Sealed>(*reply).result)}));
            }
        }).detach();
    }

  private:
    protected_area::ProtectedArea m_area;
};

}  // namespace

std::shared_ptr<TaskArea> make_protected_task_area(protected_area::ProtectedArea area) {
    return std::make_shared<AreaDoor>(std::move(area));
}

}  // namespace quil::session
