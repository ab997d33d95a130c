// The local API server on 127.0.0.1: an accept loop and one task per connection on the async
// runtime; each connection carries one request and is closed after its answer. The listener
// comes bound from the run sequence; the server never binds anything itself.
//
// Requests that need a model's work wait for admission and for the protected area's reply on
// the event loop without blocking it: no thread waits for them, however many wait.
//
// Any program on the machine may open connections and send nothing. Such connections cost one
// descriptor each and are cut off when their head has not come in time; when every connection
// the server holds is taken and another arrives, the one that has waited longest for its client
// is dropped without an answer, so a newcomer that sends its request at once is served even
// while thousands of silent connections are open.
//
// Thread-safety: start_local_api may be called from any thread; the server then lives on the
// listener's executor until the stop token is requested.
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.hpp"
#include "config/locked_secret.hpp"
#include "lifecycle/runtime_state.hpp"
#include "protected/area.hpp"
#include "status/admission.hpp"
#include "status/model_table.hpp"

namespace quil::status {

struct LocalApiLimits {
    // Connections held at once; unset: local_api_connection_cap() when the server starts. When
    // all are taken, a newcomer takes the place of the connection that has waited longest for
    // its client (for its request, or to go after its answer); while none waits on its client,
    // newcomers wait in the listen queue.
    std::optional<std::size_t> max_connections;
    // For the head and body together, from the start of reading. A client that sends nothing
    // holds its place no longer than this; the cap and the drop of the connection that has
    // waited longest keep silent clients from crowding out the rest.
    std::chrono::milliseconds read_deadline{10000};
    Clock::Duration admission_wait = k_admission_wait;
};

// How many connections the server may hold: one descriptor each, under the process's limit on
// open descriptors, leaving the rest of the service its share. The soft limit is raised towards
// the hard one first (services start with a soft limit of 1024). Changes the process's limit.
[[nodiscard]] std::size_t local_api_connection_cap();

// Starts the accept loop on the listener's executor and returns at once. `token` is null when
// no token is configured. When `stop` is requested the listener is closed; connections being
// served finish on their own.
void run_local_api(boost::asio::ip::tcp::acceptor listener, protected_area::ProtectedArea area,
                   std::shared_ptr<const LockedSecret> token,
                   std::shared_ptr<lifecycle::RuntimeState> state,
                   std::shared_ptr<LocalModelTable> models, std::stop_token stop,
                   LocalApiLimits limits = {}, const Clock& clock = system_clock());

}  // namespace quil::status
