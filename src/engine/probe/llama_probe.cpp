/*
 * Finds out which llama.cpp folder can drive a GPU, with the libraries loaded in a child process.
 * llama_probe starts one child per folder, and report_of turns that child's outcome into a report
 * or an error. In the child, run_probe_llama_child loads the runtime, turns its devices into
 * LlamaDevice entries and lets choose_llama_gpu pick one. The two sides meet in a single line of
 * JSON, and in its backend string, where "none" means an answer without a GPU.
 */
#include "engine/probe/llama_probe.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "records/json/reader.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

std::string error_text(const Error& e) {
    return e.chain_text();
}

// The child's answer, or why there is none.
Result<records::ProbeReport> report_of(ChildOutcome outcome, std::string* tail) {
    if (auto* failed = std::get_if<ChildFailed>(&outcome)) return fail(std::move(failed->error));
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        return fail(error_from_static("probe timed out (hung driver?)"));
    }
    // The failed and timed-out outcomes have returned above and leave the tail as it was. Here it
    // is filled before parsing, so the caller can log it beside a good report too.
    const auto& exited = std::get<ChildExited>(outcome);
    *tail = exited.error_tail;
    auto parsed = json::read_json<records::ProbeReport>(last_line(exited.output));
    // A report that parses is accepted whatever the exit status; the status serves to explain a
    // last line that did not parse.
    if (parsed) return parsed;
    const std::string status = exit_status_text(exited.status);
    std::string message = exited.error_tail.empty()
                              ? fmt::format("probe exited with {}", status)
                              : fmt::format("probe exited with {}; backend said: {}", status,
                                            exited.error_tail);
    return fail(error_with_cause(std::move(parsed).error(), [&] { return message; }));
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace

std::optional<Selected> llama_probe(const std::filesystem::path& runtime_folder,
                                          const ChildRunEnv& env) {
    // Holds the first folder that answered without a GPU, while the loop goes on looking for one
    // that has a GPU.
    std::optional<Selected> fallback;
    for (const auto& [kind, folder] : llama_device_kinds(runtime_folder)) {
        ChildRequest request;
        request.args = {"--dir", folder.string()};
        std::string tail;
        auto report = report_of(run_child_process(llama_probe_kind(folder), request, env), &tail);
        if (!report) {
            diag::info(diag::k_probe_target, fmt::format("llama.cpp runtime {} unusable: {}", kind,
                                                         error_text(report.error())));
            continue;
        }
        if (report->compute.backend == "none") {
            diag::info(diag::k_probe_target, fmt::format("llama.cpp runtime {}: no GPU", kind),
                       {{"devices", report->devices}, {"backend_log", tail}});
            // The guard keeps the earliest such folder, so the order from llama_device_kinds
            // decides between several CPU answers.
            if (!fallback) fallback = Selected{folder.string(), records::new_none_entry()};
            continue;
        }
        diag::info(diag::k_probe_target, fmt::format("llama.cpp runtime: {}", kind),
                   {{"backend", report->compute.backend},
                    {"device", report->compute.device},
                    {"vram_mb", report->compute.vram_mb},
                    {"ms", report->ms}});
        // Returning here ends the search: a later folder is not tried, even if its GPU would have
        // more memory.
        return Selected{folder.string(), report->compute};
    }
    if (fallback) diag::info(diag::k_probe_target, "llama.cpp runtime: cpu (no usable GPU)");
    return fallback;
}

std::string device_line(const LlamaDevice& device) {
    return fmt::format("{} [{}] type={}, {} MiB", device.description, device.backend, device.type,
                       device.total_mib);
}

std::string backend_name(std::string_view registration_name) {
    std::string name = lossy_utf8(registration_name);
    // Changes just the ASCII letters A to Z, so the bytes of multi-byte characters stay intact.
    // "MTL" becomes "mtl" here and "metal" below.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name == "mtl" ? std::string("metal") : name;
}

records::GpuCompute choose_llama_gpu(const std::vector<LlamaDevice>& devices) {
    const LlamaDevice* chosen = nullptr;
    for (const auto& d : devices) {
        if (d.type != 1 && d.type != 2) continue;
        // Type outranks memory: an integrated GPU with 16384 MiB gives way to a type 1 device with
        // 8192 MiB, and not the other way round. The strict comparison lets the earlier of two
        // equal devices stay.
        if (chosen == nullptr || (d.type == 1 && chosen->type != 1) ||
            (d.type == chosen->type && d.total_mib > chosen->total_mib)) {
            chosen = &d;
        }
    }
    // The parent decides by the backend string, so a chosen device without one is reported as the
    // none entry.
    if (chosen == nullptr || chosen->backend.empty()) return records::new_none_entry();
    return records::GpuCompute{chosen->backend, chosen->total_mib, chosen->description};
}

Result<records::ProbeReport> run_probe_llama_child(const std::filesystem::path& dir) {
    // 2, 3.
    if (trace_started()) set_runtime_capture(true);
    const auto t0 = trace_clock().steady_now();
    // Set before the runtime is loaded, so that it already holds while the libraries start.
    set_llama_stderr_copy(true);
    // 4.
    auto runtime = process_llama_runtime().get(dir);
    if (!runtime) {
        trace_runtime_line();
        trace_line(fmt::format("llama.cpp probe process ends: {} is not usable: {}",
                               path_text(dir), runtime.error().chain_text()));
        // The error is moved out last, because the trace line above still reads its text.
        return fail(std::move(runtime).error());
    }
    const LlamaRuntime& rt = **runtime;
    // 5.
    std::optional<StepGuard> step;
    // The step is optional because it is opened just when tracing has started; it stays open until
    // the reset below.
    if (trace_started()) {
        step.emplace(begin_step("llama.cpp probe: list the compute devices"));
        trace_line("llama.cpp probe: list the compute devices: start");
    }
    // 6.
    std::vector<LlamaDevice> devices;
    const std::size_t count = rt.ggml_backend_dev_count();
    for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t dev = rt.ggml_backend_dev_get(i);
        if (dev == nullptr) continue;
        LlamaDevice d;
        d.type = static_cast<int>(rt.ggml_backend_dev_type(dev));
        // Both start at zero, so a backend that writes no sizes gives 0 MiB and loses to a device
        // of the same type with known memory.
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        rt.ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        // Bytes to MiB, rounded down: 8589934592 >> 20 is 8192.
        d.total_mib = static_cast<std::uint64_t>(total_bytes) >> 20;
        if (ggml_backend_reg_t reg = rt.ggml_backend_dev_backend_reg(dev); reg != nullptr) {
            if (const char* name = rt.ggml_backend_reg_name(reg); name != nullptr) {
                d.backend = backend_name(name);
            }
        }
        if (const char* desc = rt.ggml_backend_dev_description(dev); desc != nullptr) {
            d.description = lossy_utf8(desc);
        }
        devices.push_back(std::move(d));
    }
    // 7.
    records::ProbeReport report;
    report.compute = choose_llama_gpu(devices);
    for (const auto& d : devices)
        report.devices.push_back(device_line(d));
    trace_line(fmt::format("llama.cpp probe: devices {} after {} ms", quote_list(report.devices),
                           millis_since(t0)));
    report.ms = millis_since(t0);
    step.reset();
    // 8, 9.
    trace_runtime_line();
    trace_line("llama.cpp probe process ends");
    // A machine without a GPU is a success here too; its report carries the none entry from
    // choose_llama_gpu.
    return report;
}

// The compact layout matters: report_of parses just the last line of the output, so the whole
// report must fit on one line.
std::string probe_report_line(const records::ProbeReport& report) {
    return json::to_json_text(report, json::Layout::Compact) + "\n";
}

}  // namespace quil::engine
