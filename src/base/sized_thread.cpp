/*
 * Runs a std::function on a POSIX thread by handing it over as a heap pointer. `start` allocates
 * the body, and `thread_entry` takes it over and deletes it once it has run. `m_running` is true
 * while a thread still has to be joined or detached, and `m_thread` has a meaning only then.
 */
#include "base/sized_thread.hpp"

#include <cstring>
#include <memory>
#include <utility>

namespace quil {
namespace {

void* thread_entry(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

SizedThread::SizedThread(SizedThread&& other) noexcept
    : m_thread(other.m_thread), m_running(std::exchange(other.m_running, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
    if (this != &other) {
        // Join first: once the handle is overwritten, nothing could join the old thread.
        if (m_running) join();
        m_thread = other.m_thread;
        m_running = std::exchange(other.m_running, false);
    }
    return *this;
}

SizedThread::~SizedThread() {
    if (m_running) join();
}

Result<SizedThread> SizedThread::start(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(error_from_string(std::strerror(rc)));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    SizedThread thread;
    if (rc == 0) rc = pthread_create(&thread.m_thread, &attr, &thread_entry, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(error_from_string(std::strerror(rc)));
    owned.release();  // the thread owns the body now
    thread.m_running = true;
    return thread;
}

bool SizedThread::is_current() const {
    return m_running && pthread_equal(m_thread, pthread_self()) != 0;
}

void SizedThread::join() {
    if (!m_running) return;
    m_running = false;
    // A thread that joins itself would wait forever, so it detaches instead. This happens when the
    // body destroys its own SizedThread.
    if (pthread_equal(m_thread, pthread_self()) != 0) {
        pthread_detach(m_thread);
        return;
    }
    pthread_join(m_thread, nullptr);
}

void SizedThread::detach() {
    if (!m_running) return;
    m_running = false;
    pthread_detach(m_thread);
}

}  // namespace quil
