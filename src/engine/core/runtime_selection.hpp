// The llama.cpp runtime folder this process chose, with its GPU compute: recorded once by
// whoever chose it (start-up, a command, a trial child) and read by every engine kind that
// opens llama.cpp, so no engine library has to reach into another for it.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "records/accelerator.hpp"

namespace quil::engine {

// The chosen llama.cpp runtime folder with its GPU compute.
struct Selected {
    std::string dir;
    records::GpuCompute compute;
};

// Keeps the first record given in this process; later ones are dropped.
void remember_runtime_selection(const Selected& selected);
[[nodiscard]] std::optional<Selected> runtime_selection();

}  // namespace quil::engine
