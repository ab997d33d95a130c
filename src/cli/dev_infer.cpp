/*
 * Loads one model from a folder and times it on text from standard input, printing a line for each
 * stage. run_dev_infer loads the runtimes, builds a ModelSpec from the arguments and two
 * environment variables, and lets an optional GPU trial decide whether the load may use the GPU.
 * For a GGUF model the llama runtime found by the probe must be remembered before the trial
 * decision, which reads it back through runtime_selection. The other functions shape the task's
 * JSON input and the printed lines.
 */
#include "cli/dev_infer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "cli/file_listing.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/host/engine_host.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/probe/gpu_trial.hpp"
#include "engine/probe/llama_probe.hpp"
#include "records/accelerator.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "trace/trace.hpp"

namespace quil::cli {
namespace {

constexpr std::size_t k_shown_bytes = 400;

Result<std::string> read_all(int fd) {
    QUIL_TRY(std::string text, read_stream_to_end(fd));
    // The text becomes a JSON string later, so input that is not UTF-8 is refused here.
    if (!is_valid_utf8(text))
        return fail(error_from_static("stream did not contain valid UTF-8"));
    return text;
}

// Every file of the bundle, relative to its folder, with "/" separators, sorted.
std::vector<std::string> list_model_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    const std::string prefix = dir.native();
    for (const std::string& full : list_files_recursive(prefix)) {
        // Relies on the listed paths starting with the folder as given. With "/m/a", the file
        // "/m/a/sub/x" leaves "/sub/x", and the loop below strips the slash; with "/m/a/" there is
        // nothing left to strip.
        std::string rest = lossy_utf8(std::string_view(full).substr(prefix.size()));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        while (rest.starts_with('/')) rest.erase(0, 1);
        out.push_back(std::move(rest));
    }
    // Makes the list independent of the order in which the folder is read.
    std::sort(out.begin(), out.end());
    return out;
}

// Absent, non-UTF-8 and malformed text all give nullopt without an error, so the model then simply
// runs without these settings.
std::optional<records::DudoModelSettings> dudo_from(const std::optional<std::string>& text) {
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    json::Reader reader(*text);
    auto settings = records::read_dudo_model_settings(reader);
    if (!settings || !reader.finish()) return std::nullopt;
    return std::move(*settings);
}

// Folds only A to Z, whatever the locale. Texts of different length are unequal, as std::equal
// gets both ends.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string load_line(const engine::LoadReport& report) {
    json::Object o;
    o.insert("runner", json::Value(report.kind_name));
    o.insert("accelerator", json::Value(report.accelerator_name));
    o.insert("load_ms", json::Value::from_u64(report.load_ms));
    o.insert("sample_ms", json::Value::from_u64(report.sample_ms));
    // The two optional values are left out when unset rather than written as null.
    if (report.gpu_rejected) o.insert("gpu_rejected", json::Value(*report.gpu_rejected));
    if (report.context_tokens) o.insert("context_tokens", json::Value::from_u64(*report.context_tokens));
    return "load: " + json::to_text(json::Value(std::move(o)), json::Layout::Compact) + "\n";
}

}  // namespace

// Accepts digits with at most one leading plus: "+4096" gives 4096, while "", "-1", " 8" and "++1"
// give nullopt.
std::optional<std::uint32_t> parse_context_tokens(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Catches overflow: "4294967296" is all digits but does not fit in 32 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

json::Value dev_task_input(const DevInfer& args, std::string_view stdin_text) {
    // The use case decides how the text is treated; when it is absent or blank, the task type
    // takes its place.
    std::string_view use = args.usecase ? trim_text(*args.usecase) : std::string_view();
    if (use.empty()) use = trim_text(args.task_type);
    // Tool decisions read their input byte for byte; everything else is trimmed.
    const std::string_view text =
        equal_ascii_nocase(use, "tool_decisions") ? stdin_text : trim_text(stdin_text);
    json::Object o;
    o.insert("text", json::Value(text));
    if (args.categories) {
        json::Value::Array pieces;
        std::string_view rest = *args.categories;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // "a, b,,c" gives "a", "b", "" and "c": pieces are trimmed and empty ones kept. In the
            // last round `comma` is npos, so substr takes all that remains.
            pieces.emplace_back(trim_text(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        o.insert("categories", json::Value(std::move(pieces)));
    }
    // Passed on as given; the trimmed form above serves only the comparison.
    if (args.usecase) o.insert("usecase", json::Value(*args.usecase));
    return json::Value(std::move(o));
}

std::string shown_output(const json::Value& output) {
    std::string text = json::to_text(output, json::Layout::Compact);
    if (text.size() <= k_shown_bytes) return text;
    // Reading text[400] is in range because the text is longer than 400 bytes. If a three-byte
    // character fills bytes 399 to 401, byte 400 is a continuation byte, the cut moves back to 399
    // and the whole character goes.
    std::size_t cut = k_shown_bytes;
    // Back to the start of the character that byte 400 falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "\xE2\x80\xA6";
}

// The time is padded to seven places so that the runs line up: 12.34 prints as "   12.3 ms".
std::string run_line(double ms, const json::Value& output) {
    return fmt::format("{:7.1f} ms  {}\n", ms, shown_output(output));
}

VoidResult run_dev_infer(const DevInfer& args, Output& out, int stdin_fd,
                         const platform::Environment& env) {
    trace_memory_line("start");
    QUIL_TRY(const records::RuntimeVariant variant, records::parse_runtime_variant(args.variant));
    // Loaded for every framework, GGUF included, and before standard input is read, so a runtime
    // that fails to load ends the run without waiting for input.
    QUIL_TRY_VOID(onnx::load_onnx_runtime(args.runtime_dir, variant));
    const std::optional<std::string> framework = args.framework;
    const bool gguf = engine::is_gguf(framework);
    if (gguf) {
        const auto found = engine::llama_probe(args.runtime_dir);
        if (!found) return fail(error_from_static("no llama.cpp runtime under runtime/llama"));
        const engine::Selected& selected = *found;
        std::string line = "llama: ";
        records::write_gpu_compute(line, selected.compute);
        out.write(line + "\n");
        engine::remember_runtime_selection(selected);
    }
    QUIL_TRY(std::string text, read_all(stdin_fd));

    records::ModelSpec model;
    // The key the runs below use to address the loaded model.
    model.key = "dev@1";
    model.dir = args.dir;
    model.task_type = args.task_type;
    model.files = list_model_files(args.dir);
    model.dudo = dudo_from(env.get("QUIL_DUDO"));
    model.inference_framework = args.framework;
    model.inference_kind = args.kind;
    // Text that is not a valid count leaves the setting unset and does not stop the run.
    if (const auto tokens = env.get("QUIL_CONTEXT_TOKENS"); tokens && is_valid_utf8(*tokens))
        model.context_tokens = parse_context_tokens(*tokens);
    model.quantized = true;
    const json::Value input = dev_task_input(args, text);

    engine::EngineHost host = engine::new_engine_host(records::variant_accelerator(variant, args.device), 4);
    host.sample_runs = 2;
    const auto selection = engine::runtime_selection();
    // --cpu-only rules the trial out. Otherwise a GGUF model needs a remembered runtime whose
    // backend is not "none", and any other model needs a variant other than Cpu.
    const bool trial_wanted =
        !args.cpu_only && (gguf ? selection && selection->compute.backend != "none"
                                : variant != records::RuntimeVariant::Cpu);
    // Stays false without a trial, so the GPU is used only after a trial has approved it.
    bool gpu_allowed = false;
    if (trial_wanted) {
        QUIL_TRY(const records::TrialResult trial, engine::run_gpu_trial(host, model, input));
        out.write("trial: " + records::write_trial_result(trial) + "\n");
        gpu_allowed = trial.use_gpu;
    }
    QUIL_TRY(const engine::LoadReport report, engine::load_model(host, model, input, gpu_allowed));
    out.write(load_line(report));
    for (int i = 0; i < 3; ++i) {
        auto ran = engine::run_model(host, model.key, input);
        if (!ran) return fail(error_from_string(ran.error().message));
        // The count is in nanoseconds: 2500000 becomes 2.5 ms.
        const double ms = static_cast<double>(ran->duration.count()) / 1e6;
        out.write(run_line(ms, ran->output));
    }
    engine::unload_all(host);
    return {};
}

}  // namespace quil::cli
