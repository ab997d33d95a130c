// A real telemetry handle for the run loop's tests: its queue is what the registry would be sent;
// one-shot flushes are not started, and without a client nothing is sent at all.
#pragma once

#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "fakes/temp_dir.hpp"
#include "registry/telemetry.hpp"

namespace quil::testing {

inline registry::Telemetry quiet_telemetry(
    const TempDir& dir, const Clock& clock, const std::string& base = "https://r.test",
    std::shared_ptr<const registry::HttpClient> api = nullptr) {
    registry::TelemetryParts parts;
    parts.api = std::move(api);
    parts.start_task = [](std::function<void()>) {};
    parts.clock = &clock;
    auto t = registry::load_telemetry(std::move(parts), dir / "event-buffer.json", base,
                                      platform::LockedBuffer::copy_of("quil-key-old"), "dev-1");
    if (!t) throw std::runtime_error(t.error().chain_text());
    return std::move(*t);
}

}  // namespace quil::testing
