// A started child's pipes served by one thread with poll(2) while the child runs: a request is
// written to its standard input as it reads, and its output and error are read as they come, so
// that neither side ever waits on a full pipe. Each stream keeps at most its cap, its first
// bytes or its last ones (cut at a line start), so a child that floods its output costs bounded
// memory; what goes past the cap is still read, and dropped.
//
// The serving thread ends when both output streams reached their end, or when it is told to stop
// (collect, or the ChildPipes going away): it then closes this process's ends of the pipes, so
// that neither a thread nor a descriptor outlives the ChildPipes, even when something the child
// started still holds the other ends (what it writes later meets a closed pipe).
//
// Thread-safety: the serving thread owns the pipes; the collected text is shared under a mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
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
    // Stops the thread and waits for it when collect() did not.
    ~ChildPipes();

    // Whether output and error both reached their end.
    [[nodiscard]] bool finished() const;
    // Waits until they did or `deadline` passed; true when they did.
    bool wait_until(const Clock& clock, Clock::SteadyTime deadline) const;
    // Stops the reading (the thread closes the pipes and ends; this waits for it) and answers
    // what was read, each stream within its cap.
    [[nodiscard]] Texts collect();

  private:
    struct State {
        std::mutex mutex;
        Texts texts;  // guarded by mutex
        std::stop_source done;
        // Readable once the thread is told to stop.
        UniqueFd wake;
        StreamCap output_cap;
        StreamCap error_cap;
    };
    ChildPipes() = default;
    void stop_and_join();
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The last `keep` bytes of a text from a line start (none of an unfinished first line).
void keep_text_tail(std::string& text, std::size_t keep);

}  // namespace quil::platform
