// The local API server on 127.0.0.1: an accept loop and one task per connection on the async
// runtime; each connection carries one request and is closed after its answer. The listener
// comes bound from the run sequence; the server never binds anything itself.
//
// Requests that need a model's work run admission and the protected area's reply on a thread
// of their own, so a request waiting for a slot never holds an event-loop thread.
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
#include <stop_token>

#include "base/clock.hpp"
#include "config/locked_secret.hpp"
#include "lifecycle/runtime_state.hpp"
#include "protected/area.hpp"
#include "status/admission.hpp"
#include "status/model_table.hpp"

namespace quil::status {

struct LocalApiLimits {
    // Open connections beyond this wait in the listen queue until one closes.
    std::size_t max_connections = 512;
    // For the head and body together, from the start of reading.
    std::chrono::milliseconds read_deadline{10000};
    Clock::Duration admission_wait = k_admission_wait;
};

// Starts the accept loop on the listener's executor and returns at once. `token` is null when
// no token is configured. When `stop` is requested the listener is closed; connections being
// served finish on their own.
void run_local_api(boost::asio::ip::tcp::acceptor listener, protected_area::ProtectedArea area,
                   std::shared_ptr<const LockedSecret> token,
                   std::shared_ptr<lifecycle::RuntimeState> state,
                   std::shared_ptr<LocalModelTable> models, std::stop_token stop,
                   LocalApiLimits limits = {}, const Clock& clock = system_clock());

}  // namespace quil::status
