// Messages to the service manager that started this process, in systemd's notify protocol: one
// datagram per message to the socket named by NOTIFY_SOCKET (a path, or an abstract name written
// with a leading '@'). The service's unit sets a watchdog time; the liveness thread sends
// "WATCHDOG=1" with every beat, so that a service that stops beating (a frozen process, a stopped
// one) is killed and started again by the service manager.
//
// Thread-safety: a notifier is used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "platform/environment.hpp"

namespace quil::platform {

class ServiceNotifier {
  public:
    // Reads NOTIFY_SOCKET; without it (a process not started by systemd, or by a unit that
    // expects nothing) every message is dropped.
    explicit ServiceNotifier(const Environment& env = process_environment());

    [[nodiscard]] bool active() const { return m_address.has_value(); }
    // Sends one message; false when there is no socket or the send failed (never reported
    // further: the service manager then acts on the missing message).
    bool notify(std::string_view message);

  private:
    std::optional<std::string> m_address;
    UniqueFd m_socket;
};

}  // namespace quil::platform
