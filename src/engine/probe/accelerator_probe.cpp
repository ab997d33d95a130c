/*
 * Picks the ONNX Runtime variant and device to run models on, by trying each candidate in a child
 * process and keeping the first that passes. The parent first reuses a stored selection if its
 * fingerprint, age, runtime and setting still fit; otherwise it starts one child per candidate,
 * turns each outcome into a ProbeResult, and stores the winner with the attempts made so far. The
 * child loads the runtime, builds a session from a small test graph, compares its output with
 * reference values and times repeated runs. The two sides meet in one line of JSON, which the
 * child's side formats and the parent reads back.
 */
#include "engine/probe/accelerator_probe.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cmath>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "config/work_folders.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/onnx/session.hpp"
#include "engine/probe/test_graph.hpp"
#include "records/accelerator.hpp"
#include "records/json/reader.hpp"
#include "sealing/rfc3339.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

using records::ProbeResult;
using records::RuntimeVariant;

// One second less than seven days (7 * 86400 = 604800). Ages are cut to whole seconds before the
// comparison, so a selection goes stale at exactly seven days.
constexpr std::int64_t k_fresh_seconds = 604799;
constexpr std::uint64_t k_selection_cap = 4 << 20;
constexpr int k_timed_runs = 20;
constexpr double k_tolerance = 0.01;

// The time is 0 and the error measure is NaN because nothing was measured, so a reader must look
// at `ok` before using either number.
ProbeResult failed_attempt(RuntimeVariant variant, std::uint32_t device, std::string error) {
    return ProbeResult{false, variant, records::variant_accelerator(variant, device), 0,
                       std::nan(""), std::move(error)};
}

// "auto" and unknown words both give none, so callers have to test for "auto" themselves.
std::optional<RuntimeVariant> setting_variant(std::string_view setting) {
    if (setting == "cuda") return RuntimeVariant::Cuda;
    if (setting == "directml") return RuntimeVariant::Directml;
    if (setting == "coreml") return RuntimeVariant::Coreml;
    if (setting == "cpu") return RuntimeVariant::Cpu;
    return std::nullopt;
}

// The child's answer for one candidate, or the parent's own account of why there is none.
ProbeResult judge_child(const ChildOutcome& outcome, RuntimeVariant variant, std::uint32_t device,
                        std::chrono::seconds limit) {
    if (const auto* failed = std::get_if<ChildFailed>(&outcome)) {
        switch (failed->stage) {
            case ChildFailed::Stage::FindProgram:
                return failed_attempt(variant, device, failed->error.chain_text());
            case ChildFailed::Stage::Start:
                return failed_attempt(variant, device,
                                      "the test process could not be started: " +
                                          failed->error.chain_text());
            // Leaves the switch for the return below it, which words the failure as one of
            // watching the process.
            case ChildFailed::Stage::Wait:
                break;
        }
        return failed_attempt(
            variant, device, "the test process could not be watched: " + failed->error.chain_text());
    }
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        return failed_attempt(
            variant, device,
            fmt::format("the test did not finish in {} s (a hung driver?)", limit.count()));
    }
    // The other two outcomes have returned by now; std::get would throw if a new alternative were
    // added without a branch above.
    const auto& exited = std::get<ChildExited>(outcome);
    // The last line that is not blank.
    std::string_view rest = exited.output;
    std::string_view line;
    // Each piece that is not blank replaces the one before. For "loading\n{...}\n\n" the pieces
    // are "loading", "{...}" and "", so `line` ends as "{...}". Output without a final newline
    // ends the loop at the break.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view piece = trim_text(rest.substr(0, nl));
        if (!piece.empty()) line = piece;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // The exit status serves the wording for a missing answer. When there is a line, its content
    // decides the result.
    const bool success = WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == 0;
    if (line.empty()) {
        return failed_attempt(variant, device,
                              fmt::format("the test process ended without an answer ({}){}",
                                          exit_status_text(exited.status),
                                          success ? "" : "; it most likely crashed"));
    }
    auto parsed = json::read_json<ProbeResult>(line);
    if (!parsed) {
        return failed_attempt(variant, device,
                              fmt::format("the test process's answer could not be read ({}): {}",
                                          parsed.error().chain_text(), first_characters(line, 200)));
    }
    return *parsed;
}

std::string verdict_text(const ProbeResult& result) {
    if (result.ok) return "passed";
    if (result.error) return "failed: " + *result.error;
    return "failed";
}

}  // namespace

// Hashes the program version, each GPU's name and driver, and the installed variants, so a change
// in one of these makes a stored selection stale. The order of both lists counts too. The first 12
// digest bytes become 24 hex characters.
std::string accelerator_fingerprint(const std::vector<GpuInfo>& gpus,
                                    const std::vector<RuntimeVariant>& installed) {
    std::string text(k_version);
    for (const auto& gpu : gpus) {
        text += gpu.name;
        if (gpu.driver) text += *gpu.driver;
    }
    for (const auto variant : installed)
        text += onnx::variant_name(variant);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (int i = 0; i < 12; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool selection_is_current(const records::Selection& stored, const AcceleratorProbeInput& input,
                          const std::string& fingerprint, Clock::SystemTime now) {
    if (stored.fingerprint != fingerprint) return false;
    const auto decided = sealing::parse_rfc3339(stored.decided_at);
    if (!decided) return false;
    // A decision dated in the future (a clock set back, or a planted file) would otherwise hold
    // for ever: it counts as stale.
    if (*decided > now) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *decided).count();
    if (age > k_fresh_seconds) return false;
    if (!onnx::onnx_runtime_path(input.runtime_folder, stored.variant)) return false;
    // A stored CPU choice fits every setting because probe_candidates keeps the CPU as a fallback
    // under each of them. With "cuda" set and CUDA failing, the CPU result is thus reused until it
    // goes stale, instead of probing again at each call.
    if (input.accelerator_setting == "auto" || stored.variant == RuntimeVariant::Cpu) return true;
    // A setting that names no variant gives none here, which equals no stored variant, so the
    // probe runs again.
    return setting_variant(input.accelerator_setting) == stored.variant;
}

// Keeps two answers apart: `device` is the number given to the runtime, while `gpu` is an index
// into the list and stays empty when no listed GPU matches.
DeviceChoice choose_device(const std::vector<GpuInfo>& gpus,
                           std::optional<std::uint32_t> gpu_index) {
    DeviceChoice choice;
    if (gpu_index) {
        choice.device = *gpu_index;
        // A configured index is used even beyond the list. With two GPUs and index 5, `device` is
        // 5 and `gpu` stays empty, so no device name is looked up.
        if (*gpu_index < gpus.size()) choice.gpu = *gpu_index;
        return choice;
    }
    std::uint64_t best = 0;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        if (gpus[i].vendor == "microsoft") continue;
        const std::uint64_t vram = gpus[i].vram_mb.value_or(0);
        // The first GPU that is not skipped is taken even with unknown memory, which counts as 0.
        // On a tie the later one wins: with 8192 and 8192 MB, index 1 is chosen.
        if (!choice.gpu || vram >= best) {
            choice.gpu = i;
            best = vram;
        }
    }
    if (choice.gpu) choice.device = static_cast<std::uint32_t>(*choice.gpu);
    return choice;
}

// Keeps the order of the installed variants, which matters because the caller stops at the first
// that passes.
std::vector<RuntimeVariant> probe_candidates(const std::filesystem::path& runtime_folder,
                                             std::string_view setting) {
    std::vector<RuntimeVariant> out;
    const auto named = setting_variant(setting);
    for (const auto variant : onnx::installed_runtime_variants(runtime_folder)) {
        if (variant == RuntimeVariant::Coreml) continue;
        // The CPU gets through under every setting. A setting that names no variant, or names Core
        // ML, which is skipped above, leaves just the CPU.
        if (setting != "auto" && variant != RuntimeVariant::Cpu && named != variant) continue;
        out.push_back(variant);
    }
    return out;
}

Result<records::Selection> accelerator_probe(const AcceleratorProbeInput& input,
                                             const ChildRunEnv& env) {
    const Clock& clock = *env.clock;
    // A.
    const std::string fingerprint =
        accelerator_fingerprint(input.gpus, onnx::installed_runtime_variants(input.runtime_folder));
    // B.
    if (auto bytes = read_file_bytes(input.selection_path, k_selection_cap)) {
        // A file that cannot be read or parsed is treated like a stale one: control falls through
        // to a new probe.
        if (auto stored = records::read_selection(*bytes);
            stored && selection_is_current(*stored, input, fingerprint, clock.system_now())) {
            return std::move(*stored);
        }
    }
    // C, D.
    const DeviceChoice device = choose_device(input.gpus, input.gpu_index);
    const auto candidates = probe_candidates(input.runtime_folder, input.accelerator_setting);
    if (candidates.empty()) {
        return fail(format_error("its inference runtime is missing from {} (install Quillon Dudo "
                                 "again)",
                                 input.runtime_folder.string()));
    }
    // E.
    std::vector<ProbeResult> attempts;
    // Each candidate gets its own process, so a driver that crashes or hangs ends that attempt and
    // the loop goes on to the next one.
    for (const auto variant : candidates) {
        const ChildKind kind = accelerator_probe_kind(onnx::variant_name(variant));
        ChildRequest request;
        request.args = {"--variant", std::string(onnx::variant_name(variant)), "--device",
                        std::to_string(device.device), "--runtime-dir",
                        input.runtime_folder.string()};
        // The callback captures this iteration's locals by reference, so it must not be called
        // after the iteration ends. It judges the exit itself because the final `result` does not
        // exist yet while the child runs.
        request.outcome_text = [&](const ChildExited& exited) {
            const ProbeResult seen = judge_child(exited, variant, device.device, kind.limit);
            return fmt::format("exited ({}), {}", exit_status_text(exited.status),
                               verdict_text(seen));
        };
        const ChildOutcome outcome = run_child_process(kind, request, env);
        ProbeResult result = judge_child(outcome, variant, device.device, kind.limit);
        diag::info(diag::k_probe_target, "accelerator probe",
                   {{"variant", std::string(onnx::variant_name(result.variant))},
                    {"ok", result.ok},
                    {"ms", result.ms},
                    {"error", result.error.value_or(std::string())}});
        // Copied out first because `result` is moved into the list on the next line.
        const bool passed = result.ok;
        attempts.push_back(std::move(result));
        if (!passed) continue;
        // F.
        records::Selection selection;
        selection.variant = variant;
        selection.accelerator = records::variant_accelerator(variant, device.device);
        // The device name is set for a non-CPU variant on a listed GPU; indexing `input.gpus`
        // without the `device.gpu` test would be out of range for a configured index beyond the
        // list.
        if (variant != RuntimeVariant::Cpu && device.gpu) {
            selection.device_name = input.gpus[*device.gpu].name;
        }
        // Holds the failures before the winner as well as the winner, in the order tried.
        // Candidates after it were not run and do not appear.
        selection.attempts = std::move(attempts);
        selection.decided_at = rfc3339_utc_text(clock.system_now());
        selection.fingerprint = fingerprint;
        (void)write_file_atomically(input.selection_path, records::write_selection(selection),
                                    FileAccess::Service);
        // The outcome of the write is dropped on purpose: the selection is valid for this call
        // even if it could not be stored, and the cost is another probe next time.
        return selection;
    }
    // Reached when no candidate passed. The reasons are joined with "; " so the caller sees why
    // each one was turned down.
    std::string message;
    for (const auto& attempt : attempts) {
        if (!message.empty()) message += "; ";
        message += fmt::format("{}: {}", onnx::variant_display_name(attempt.variant),
                               attempt.error.value_or("it did not pass"));
    }
    return fail(error_from_string(std::move(message)));
}

std::optional<std::string> unusable_test_output(const std::vector<float>& output) {
    // An output that is short, or holds values that are not numbers, would pass the largest
    // difference unnoticed: it is a wrong result.
    std::size_t numbers = 0;
    // Counts finite values among the first `k_test_outputs`. A short output cannot reach the full
    // count, and values beyond that number are ignored.
    for (std::size_t i = 0; i < std::min(output.size(), k_test_outputs); ++i) {
        if (std::isfinite(output[i])) ++numbers;
    }
    if (numbers == k_test_outputs) return std::nullopt;
    return fmt::format("it computed a wrong result ({} of {} values are numbers)", numbers,
                       k_test_outputs);
}

// Shortens the exponent that fmt pads to two digits: 0.0123 is formatted as "1.23e-02" and becomes
// "1.23e-2", and 0 goes from "0.00e+00" to "0.00e0". Text without an "e", such as "inf", is
// returned unchanged.
std::string exponent_text(double value) {
    std::string text = fmt::format("{:.2e}", value);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    // Stops at one digit so that an exponent of zero keeps its "0".
    while (exponent.size() > 1 && exponent[0] == '0')
        exponent.erase(0, 1);
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// judge_child parses the last line that is not blank, so this text must stay on one line and
// nothing else may be printed after it.
std::string probe_result_line(const ProbeResult& result) {
    return json::to_json_text(result, json::Layout::Compact) + "\n";
}

// Answers with an error just for a variant word that cannot be parsed, since a ProbeResult needs a
// variant. Later failures come back as a ProbeResult with `ok` false and a reason, which the
// parent can read like a pass.
Result<ProbeResult> run_probe_child(std::string_view variant_word, std::uint32_t device,
                                    const std::filesystem::path& runtime_dir) {
    // 2.
    auto parsed = records::parse_runtime_variant(variant_word);
    if (!parsed) {
        trace_line("accelerator probe process ends: " + parsed.error().chain_text());
        return fail(std::move(parsed).error());
    }
    const RuntimeVariant variant = *parsed;
    const records::Accelerator accelerator = records::variant_accelerator(variant, device);
    // The returns below go through here so that the trace records how the process ended, whichever
    // step decided it.
    const auto verdict = [&](ProbeResult result) {
        trace_line(result.ok ? std::string("accelerator probe process ends: passed")
                             : "accelerator probe process ends: failed: " +
                                   result.error.value_or("no reason given"));
        return result;
    };
    // 3.
    auto loaded = timed_step("probe: load the inference runtime",
                             [&] { return onnx::load_onnx_runtime(runtime_dir, variant); });
    if (!loaded) {
        return verdict(failed_attempt(
            variant, device, "the inference runtime did not load: " + loaded.error().chain_text()));
    }
    // 4, 5.
    const std::vector<std::uint8_t> graph = test_graph_bytes();
    auto session = timed_step("probe: create a session on the accelerator", [&] {
        return onnx::build_session_from_bytes(graph, accelerator, 1);
    });
    if (!session) {
        return verdict(failed_attempt(
            variant, device,
            "no session could be created on it: " + session.error().chain_text()));
    }
    // 6 to 10.
    const StepGuard run_step(begin_step("probe: run the test graph"));
    const auto did_not_run = [&](const Error& e) {
        return verdict(
            failed_attempt(variant, device, "the test graph did not run: " + e.chain_text()));
    };
    // This run is the one checked for correctness. It is also left out of the timing, so work the
    // runtime does on first use does not raise the average.
    auto first = run_test_graph(*session, test_input());
    if (!first) return did_not_run(first.error());
    const std::vector<double> expected = test_graph_reference();
    // Must come before the comparison. std::max keeps its first argument when the second is NaN,
    // so a NaN difference would vanish, and the loop indexes up to `k_test_outputs` without
    // checking the size.
    if (auto wrong = unusable_test_output(*first)) {
        return verdict(failed_attempt(variant, device, std::move(*wrong)));
    }
    double max_abs_err = 0;
    for (std::size_t i = 0; i < k_test_outputs; ++i)
        max_abs_err = std::max(max_abs_err, std::abs(static_cast<double>((*first)[i]) - expected[i]));
    const auto t0 = trace_clock().steady_now();
    for (int run = 0; run < k_timed_runs; ++run) {
        // These outputs are not compared again; a run that fails still fails the whole probe.
        auto again = run_test_graph(*session, test_input());
        if (!again) return did_not_run(again.error());
    }
    // The average per run in milliseconds, including the making of the input: 0.5 s for 20 runs
    // gives 0.5 * 1000 / 20 = 25 ms.
    const double ms =
        std::chrono::duration<double>(trace_clock().steady_now() - t0).count() * 1000.0 /
        k_timed_runs;
    // The limit itself does not pass: a largest difference of 0.009 is accepted, 0.01 is not.
    // Speed is reported but has no part in the verdict.
    ProbeResult result{max_abs_err < k_tolerance, variant, accelerator, ms, max_abs_err,
                       std::nullopt};
    if (!result.ok) {
        result.error =
            fmt::format("it computed a wrong result (max abs error {})", exponent_text(max_abs_err));
    }
    return verdict(std::move(result));
}

}  // namespace quil::engine
