// The records that name and report the node's compute devices: the runtime variant word, the
// execution provider (`Accelerator`, tagged by `ep`), the GPU compute backend, and the answers
// of the accelerator probe and GPU trial children.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"

namespace quil::records {

// The inference runtime build a probe attempt used.
enum class RuntimeVariant { Cuda, Directml, Coreml, Cpu };

// The execution provider; `device` counts only for Cuda and Directml.
struct Accelerator {
    enum class Kind { Cuda, Directml, Coreml, Cpu };
    Kind kind = Kind::Cpu;
    std::uint32_t device = 0;

    [[nodiscard]] static Accelerator cuda(std::uint32_t device) { return {Kind::Cuda, device}; }
    [[nodiscard]] static Accelerator directml(std::uint32_t device) {
        return {Kind::Directml, device};
    }
    [[nodiscard]] static Accelerator coreml() { return {Kind::Coreml, 0}; }
    [[nodiscard]] static Accelerator cpu() { return {Kind::Cpu, 0}; }
    [[nodiscard]] bool has_device() const { return kind == Kind::Cuda || kind == Kind::Directml; }

    friend bool operator==(const Accelerator& a, const Accelerator& b) {
        return a.kind == b.kind && (!a.has_device() || a.device == b.device);
    }
};

// The GPU compute backend; all three keys required.
struct GpuCompute {
    std::string backend;
    std::uint64_t vram_mb = 0;
    std::string device;
    friend bool operator==(const GpuCompute&, const GpuCompute&) = default;
};

// One accelerator probe attempt. `max_abs_err` is not-a-number when nothing was measured.
struct ProbeResult {
    bool ok = false;
    RuntimeVariant variant = RuntimeVariant::Cpu;
    Accelerator accelerator;
    double ms = 0;
    double max_abs_err = 0;
    std::optional<std::string> error;
};

// The accelerator decision, kept in accelerator.json: the chosen variant and provider, the GPU's
// name (none for the CPU), every attempt of the decision in the order tried (the last one
// chosen), the decision time (RFC 3339, UTC) and the fingerprint of the machine it holds for.
struct Selection {
    RuntimeVariant variant = RuntimeVariant::Cpu;
    Accelerator accelerator = Accelerator::cpu();
    std::optional<std::string> device_name;
    std::vector<ProbeResult> attempts;
    std::string decided_at;
    std::string fingerprint;
};

// The llama.cpp probe child's answer: the compute it chose, the milliseconds it took to load and
// list, and the device lines (may be missing: empty).
struct ProbeReport {
    GpuCompute compute;
    std::uint64_t ms = 0;
    std::vector<std::string> devices;
    friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// The GPU trial's verdict on one model.
struct TrialResult {
    bool use_gpu = false;
    std::optional<double> gpu_ms;
    std::optional<double> cpu_ms;
    std::string reason;
    friend bool operator==(const TrialResult&, const TrialResult&) = default;
};

const json::Words<RuntimeVariant>& json_words(json::Tag<RuntimeVariant>);
// "cuda", "directml", "coreml" or "cpu", as records and traces name the variant.
[[nodiscard]] std::string_view runtime_variant_word(RuntimeVariant variant);
// The runtime-variant option of the child-process commands: exactly one of those words (no
// trimming, no case folding); anything else fails with "unknown runtime variant " and the text.
[[nodiscard]] Result<RuntimeVariant> parse_runtime_variant(std::string_view text);
// The words under `ep`, in variant order: cuda, directml, coreml, cpu.
const json::Words<Accelerator::Kind>& accelerator_words();
const json::Record<GpuCompute>& json_record(json::Tag<GpuCompute>);
const json::Record<ProbeResult>& json_record(json::Tag<ProbeResult>);
const json::Record<TrialResult>& json_record(json::Tag<TrialResult>);
const json::Record<Selection>& json_record(json::Tag<Selection>);
const json::Record<ProbeReport>& json_record(json::Tag<ProbeReport>);

// The word under `ep`, taken only as a JSON string ("invalid type: F, expected variant
// identifier" otherwise, "unknown variant `w`, expected one of ..." for another word). On
// success the reader stands just behind the closing quote.
[[nodiscard]] bool read_accelerator_word(json::Reader& reader, Accelerator::Kind& out);
[[nodiscard]] Result<Accelerator::Kind> read_accelerator_word(json::Reader& reader);

[[nodiscard]] Result<RuntimeVariant> read_runtime_variant(json::Reader& reader);
[[nodiscard]] Result<Accelerator> read_accelerator(json::Reader& reader);
[[nodiscard]] Result<GpuCompute> read_gpu_compute(json::Reader& reader);
[[nodiscard]] Result<ProbeResult> read_probe_result(json::Reader& reader);
[[nodiscard]] Result<std::vector<ProbeResult>> read_probe_result_list(json::Reader& reader);
[[nodiscard]] Result<TrialResult> read_trial_result(json::Reader& reader);
// accelerator.json's whole text: `device_name` may be missing, unknown keys are skipped, a key
// given twice fails, only white space may follow.
[[nodiscard]] Result<Selection> read_selection(std::string_view text);
// The indented text (two blanks), without a line end after the closing brace.
[[nodiscard]] std::string write_selection(const Selection& selection);

// {"backend":B,"vramMb":N,"device":D} appended to `out`.
void write_gpu_compute(std::string& out, const GpuCompute& gpu);
// The six keys in order, in the writer's layout.
void write_probe_result(json::Writer& writer, const ProbeResult& result);
// One compact line without a line break at the end.
[[nodiscard]] std::string write_trial_result(const TrialResult& result);

// The execution provider that goes with a variant: its tag, with `device` for cuda and directml.
[[nodiscard]] Accelerator variant_accelerator(RuntimeVariant variant, std::uint32_t device);

// The GpuCompute that stands for no GPU compute: "none", 0 and the empty text.
[[nodiscard]] GpuCompute new_none_entry();

}  // namespace quil::records

namespace quil::json {
// {"ep": word} with "device" for cuda and directml, or the array form [word, device].
template <>
struct Codec<records::Accelerator> {
    static bool read(Reader& r, records::Accelerator& out);
    static void write(Writer& w, const records::Accelerator& a);
};
}  // namespace quil::json
