// A launcher that starts real processes but whose children fail where the test says: the wait
// for the child reports an error. The real child is killed and reaped when the wrapper goes, so
// the fault leaves nothing behind.
#pragma once

#include <signal.h>

#include <cerrno>

#include "platform/child_process.hpp"

namespace quil::testing {

class FailingWaitChild final : public platform::ChildProcess {
  public:
    explicit FailingWaitChild(std::unique_ptr<platform::ChildProcess> real)
        : m_real(std::move(real)) {}
    ~FailingWaitChild() override {
        (void)m_real->kill(SIGKILL);
        (void)m_real->wait();
    }
    pid_t pid() const override { return m_real->pid(); }
    UniqueFd take_stdin() override { return m_real->take_stdin(); }
    UniqueFd take_stdout() override { return m_real->take_stdout(); }
    UniqueFd take_stderr() override { return m_real->take_stderr(); }
    Result<std::optional<int>> try_wait() override { return fail(Error::from_os(ECHILD)); }
    Result<int> wait() override { return fail(Error::from_os(ECHILD)); }
    VoidResult kill(int signal) override { return m_real->kill(signal); }

  private:
    std::unique_ptr<platform::ChildProcess> m_real;
};

class FailingWaitLauncher final : public platform::ProcessLauncher {
  public:
    Result<std::unique_ptr<platform::ChildProcess>> spawn(
        const platform::SpawnSpec& request) const override {
        auto real = platform::system_launcher().spawn(request);
        if (!real) return fail(std::move(real).error());
        std::unique_ptr<platform::ChildProcess> child =
            std::make_unique<FailingWaitChild>(std::move(*real));
        return child;
    }
};

}  // namespace quil::testing
