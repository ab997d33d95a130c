// The real program started and stopped again and again with the heat and load guard on. The
// guard passes once a second and the liveness thread beats every 4 s; wherever a stop falls
// against them, the process must end with status 0 and without a sanitizer report (a thread
// still reading what the run or the exit has already freed shows up as either).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "node_fixture.hpp"

namespace quil::run {
namespace {

using namespace quil::run::testing;
using namespace std::chrono_literals;

constexpr int k_cycles = 8;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class NodeStops : public NodeWorld {
  protected:
    // Waits until the trace holds `count` lines with `part`.
    bool wait_for_trace(const std::string& part, std::size_t count, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (count_of(trace(), part) >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(NodeStops, EveryStopWithTheGuardRunningEndsCleanly) {
    sim().command({{"op", "ws_accept"}, {"server", k_server}, {"path", "/ws/node"}, {"ack", {{"mode", "match"}}}});
    // No thermal settings: the guard is on with its default lines.
    sim().fallback("POST", "/register", accepted("sk-stops", json::array(), json::object()), k_server);

    for (int cycle = 1; cycle <= k_cycles; ++cycle) {
        SCOPED_TRACE("start " + std::to_string(cycle));
        Node program(m_data.path(), program_env());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for_trace("heat and load guard: signals", cycle, k_hang_deadline)) << output() << trace();
        // Acknowledged: the registration attempt is taken back, so the next start is not held
        // back as a crash loop.
        ASSERT_TRUE(wait_for_trace("connected and acknowledged", cycle, k_hang_deadline)) << output() << trace();
        const int status = program.stop(k_hang_deadline);
        const std::string out = output();
        EXPECT_EQ(sanitizer_report(out), "");
        ASSERT_EQ(status, 0) << out;
    }
}

}  // namespace
}  // namespace quil::run
