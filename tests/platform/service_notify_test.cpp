// The notify messages reach a real datagram socket, named by a path or by an abstract name.
#include "platform/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::platform {
namespace {

using testing::MapEnvironment;

// A bound datagram socket; `name` is a path, or an abstract name with a leading '@'.
class Listener {
  public:
    // The name must not be empty and must fit into sun_path, as it is copied without a check. The
    // outcome of the bind is kept for the test to assert.
    explicit Listener(const std::string& name) {
        m_fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // A leading zero byte is what marks an abstract name on Linux; the '@' is only its written
        // form.
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // The length covers exactly the name. In an abstract name every byte counts, so trailing
        // zeros would make it a different address.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        m_bound = ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    }
    [[nodiscard]] bool bound() const { return m_bound; }
    std::string receive() {
        char buf[256];
        // Does not block: a message that was never sent gives "(nothing)" instead of hanging the
        // test.
        const ssize_t n = ::recv(m_fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    UniqueFd m_fd;
    bool m_bound = false;
};

// Both messages are sent before either is read, so two separate answers show that they were not
// joined into one.
TEST(ServiceNotifier, SendsEachMessageAsOneDatagram) {
    testing::TempDir dir;
    // The process id keeps test runs at the same time from claiming the same abstract name.
    const std::string abstract = "@quil-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {dir / "notify", abstract}) {
        Listener listener(name);
        ASSERT_TRUE(listener.bound()) << name;
        ServiceNotifier notifier(MapEnvironment{{"NOTIFY_SOCKET", name}});
        ASSERT_TRUE(notifier.active()) << name;
        EXPECT_TRUE(notifier.notify("WATCHDOG=1")) << name;
        EXPECT_TRUE(notifier.notify("WATCHDOG=1")) << name;
        EXPECT_EQ(listener.receive(), "WATCHDOG=1") << name;
        EXPECT_EQ(listener.receive(), "WATCHDOG=1") << name;
    }
}

TEST(ServiceNotifier, WithoutAUsableSocketNothingIsSent) {
    testing::TempDir dir;
    // With the slash this makes 201 characters, more than the 108 bytes of sun_path on Linux.
    const std::string too_long(200, 'x');
    for (const MapEnvironment& env :
         {MapEnvironment{}, MapEnvironment{{"NOTIFY_SOCKET", ""}},
          MapEnvironment{{"NOTIFY_SOCKET", "relative/notify"}},
          MapEnvironment{{"NOTIFY_SOCKET", "/" + too_long}}}) {
        ServiceNotifier notifier(env);
        EXPECT_FALSE(notifier.active());
        EXPECT_FALSE(notifier.notify("WATCHDOG=1"));
    }
    // A socket that went away: the message is lost, and that is all.
    ServiceNotifier gone(MapEnvironment{{"NOTIFY_SOCKET", dir / "gone"}});
    // Being active depends on the name alone. Nothing is bound at this path, which shows only when
    // a message is sent.
    EXPECT_TRUE(gone.active());
    EXPECT_FALSE(gone.notify("WATCHDOG=1"));
}

}  // namespace
}  // namespace quil::platform
