// A started child's pipes served by one thread with poll(2) while the child runs: a request is
// written to its standard input as it reads, and its output and error are read as they come, so
// that neither side ever waits on a full pipe. Each stream keeps at most its cap, its first
// bytes or its last ones (cut at a line start), so a child that floods its output costs bounded
// memory; what goes past the cap is still read, and dropped.
//
// Thread-safety: the serving thread owns the pipes; the collected text is shared under a mutex.
// A ChildPipes may be left (detach) while its thread still serves; the shared state outlives it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/child_process.hpp"

namespace quil::platform {

// Which part of a stream longer than its cap is kept.
enum class Keep {
    First,  // the first bytes, as many as the cap
    Last,   // the last bytes from a line start (none of an unfinished first line)
};

struct StreamCap {
    std::size_t bytes = 0;
    Keep keep = Keep::Last;
};

class ChildPipes {
  public:
    struct Texts {
        std::string output;
        std::string error;
        // Whether the stream went past its cap.
        bool output_cut = false;
        bool error_cut = false;
    };

    // Takes the child's pipe ends (those that are pipes) and starts the serving thread; fails
    // when no thread can be started (the pipes are then closed).
    [[nodiscard]] static Result<ChildPipes> start(ChildProcess& child, std::string input,
                                                  StreamCap output_cap, StreamCap error_cap);

    ChildPipes(ChildPipes&&) noexcept = default;
    ChildPipes& operator=(ChildPipes&&) = delete;
    // Leaves the thread to end by itself when it was neither joined nor detached.
    ~ChildPipes();

    // Whether output and error both reached their end.
    [[nodiscard]] bool finished() const;
    // Waits until they did or `deadline` passed; true when they did.
    bool wait_until(const Clock& clock, Clock::SteadyTime deadline) const;
    // Joins the thread when it finished, else leaves it; answers what was read so far, each
    // stream within its cap.
    [[nodiscard]] Texts collect();
    void detach();

  private:
    struct State {
        std::mutex mutex;
        Texts texts;  // guarded by mutex
        std::stop_source done;
        StreamCap output_cap;
        StreamCap error_cap;
    };
    ChildPipes() = default;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The last `keep` bytes of a text from a line start (none of an unfinished first line).
void keep_text_tail(std::string& text, std::size_t keep);

}  // namespace quil::platform
