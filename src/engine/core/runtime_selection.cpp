/*
 * Holds one process-wide selection behind a mutex: the first one recorded stays, and readers get a
 * copy, or nothing before then.
 */
#include "engine/core/runtime_selection.hpp"

#include <mutex>

namespace quil::engine {
namespace {

std::mutex g_selection_mutex;
std::optional<Selected> g_selection;

}  // namespace

void remember_runtime_selection(const Selected& selected) {
    std::lock_guard lock(g_selection_mutex);
    if (!g_selection) g_selection = selected;
}

std::optional<Selected> runtime_selection() {
    std::lock_guard lock(g_selection_mutex);
    return g_selection;
}

}  // namespace quil::engine
