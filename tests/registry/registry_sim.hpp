// Runs the registry simulator (tools/registry-sim) as a child process and drives it over its
// standard input and output. The child ends when this object goes: its standard input closes.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quil::testing {

class RegistrySim {
  public:
    RegistrySim();  // starts the process and waits for its "ready" line; throws on failure
    ~RegistrySim();
    RegistrySim(const RegistrySim&) = delete;
    RegistrySim& operator=(const RegistrySim&) = delete;

    // Sends one command and returns its answer; throws when the answer is not ok.
    nlohmann::json command(nlohmann::json cmd);

    // Starts a server; returns its port.
    int listen(nlohmann::json options);
    // Queues answers for a route of a server.
    void script(const std::string& method, const std::string& path, nlohmann::json answers,
                const std::string& server = "main");
    void fallback(const std::string& method, const std::string& path, nlohmann::json answer,
                  const std::string& server = "main");
    // Everything the server received, in order.
    nlohmann::json requests(const std::string& server = "main");

  private:
    std::string read_line(int timeout_ms);

    pid_t m_pid = -1;
    int m_in = -1;   // the child's standard input
    int m_out = -1;  // the child's standard output
    std::string m_buffer;
    int m_next_id = 1;
};

// Puts this process into a private mount namespace whose /etc/hosts maps each name to
// 127.0.0.1, so that clients reach the simulator under names of the pinned domain. Returns an
// empty text on success, else why it could not (for a skip message).
std::string map_names_to_loopback(const std::vector<std::string>& names);

}  // namespace quil::testing
