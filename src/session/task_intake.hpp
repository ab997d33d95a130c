// Task intake: the plain batches and sealed frames that arrive on the session, dropped, refused
// or admitted; an admitted task runs as a session task of its own that hands it to the task area
// and queues the reply for the writer without waiting.
//
// Thread-safety: the dispatch operations run on the session's strand and never wait. Session
// tasks run on strands of their own; the admission handle is shared with them (the cancel map
// and the busy flag are the only state they touch, under a mutex or atomically).
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lifecycle/runtime_state.hpp"
#include "session/session.hpp"
#include "session/task_area.hpp"

namespace quil::session {

class CancelMap {
  public:
    void insert(const std::string& request_id, CancelFlag flag);
    // Removes the entry only while it still holds this flag.
    void remove(const std::string& request_id, const CancelFlag& flag);
    // True when a running task had this id.
    bool cancel(const std::string& request_id);

  private:
    std::mutex m_mutex;
    std::unordered_map<std::string, CancelFlag> m_flags;  // guarded by m_mutex
};

struct PooledAdmission {
    std::shared_ptr<lifecycle::RuntimeState> state;
    std::shared_ptr<CancelMap> cancels = std::make_shared<CancelMap>();
};
struct ExclusiveAdmission {
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<lifecycle::RuntimeState> state;
};
using AdmissionHandle = std::variant<PooledAdmission, ExclusiveAdmission>;

[[nodiscard]] AdmissionHandle make_admission(const SessionContext& context);

// What an admitted task holds until it ends; releasing it (dropping) frees its slot.
class TaskTicket {
  public:
    TaskTicket(TaskTicket&&) noexcept = default;
    TaskTicket& operator=(TaskTicket&&) = delete;
    TaskTicket(const TaskTicket&) = delete;
    TaskTicket& operator=(const TaskTicket&) = delete;
    ~TaskTicket();

    [[nodiscard]] const CancelFlag& cancel_flag() const { return m_cancel; }

  private:
    friend std::optional<TaskTicket> admit_session_task(const AdmissionHandle&, bool,
                                                        const std::string&);
    TaskTicket(lifecycle::TaskGuard slot, std::string request_id, CancelFlag cancel,
               std::shared_ptr<CancelMap> cancels, std::shared_ptr<std::atomic<bool>> busy);

    std::optional<lifecycle::TaskGuard> m_slot;
    std::string m_request_id;
    CancelFlag m_cancel;
    std::shared_ptr<CancelMap> m_cancels;
    std::shared_ptr<std::atomic<bool>> m_busy;
};

// A ticket, or none when there is no room under the admission rules.
[[nodiscard]] std::optional<TaskTicket> admit_session_task(const AdmissionHandle& admission,
                                                           bool local_request_active,
                                                           const std::string& request_id);

// What the dispatch operations share with the session.
struct IntakeContext {
    const SessionContext* session = nullptr;
    std::shared_ptr<TaskArea> area;
    const AdmissionHandle* admission = nullptr;
    const WriterSender* writer = nullptr;
    const EventSender* events = nullptr;
    boost::asio::any_io_executor executor;  // where session tasks run (a strand each)
    registry::DiagnosticSink* diagnostics = nullptr;
    const Clock* clock = nullptr;
};

void dispatch_request_batch(json::Value message, const IntakeContext& intake);
void dispatch_sealed_frame(records::SealedTaskFrame frame, const IntakeContext& intake);

// The request id of a plain batch: the first request's "requestId" when it is text.
[[nodiscard]] std::string batch_request_id(const json::Value& message);

}  // namespace quil::session
