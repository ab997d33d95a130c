/*
 * Sends datagrams to the Unix socket that NOTIFY_SOCKET names. The constructor keeps the address
 * only when it fits, and notify opens its socket on first use and addresses each message afresh,
 * so nothing is connected between messages.
 */
#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace quil::platform {

ServiceNotifier::ServiceNotifier(const Environment& env) {
    auto name = env.get("NOTIFY_SOCKET");
    // Only a path or an abstract name fits; anything else (or too long) is no socket.
    if (!name || name->size() < 2 || name->size() >= sizeof(sockaddr_un::sun_path)) return;
    if (name->front() != '/' && name->front() != '@') return;
    m_address = std::move(*name);
}

bool ServiceNotifier::notify(std::string_view message) {
    if (!m_address) return false;
    if (!m_socket.ok()) {
        m_socket = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!m_socket.ok()) return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_address->data(), m_address->size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    // An abstract name has no terminating zero, so the length counts exactly the name's bytes:
    // "@ab" gives the offset of sun_path plus 3. Counting more would name a different socket.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address->size());
    const ssize_t sent = ::sendto(m_socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), length);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace quil::platform
