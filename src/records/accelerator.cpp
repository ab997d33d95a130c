/*
 * Turns the compute-device records into JSON and back. Static tables pair enum values with words
 * and struct members with keys, and the read and write functions pass readers, writers or whole
 * texts to the generic json calls that work from those tables. Accelerator has no such table,
 * because the meaning of its device value depends on the word under `ep`; its hand-written codec
 * at the end takes an object or an array and writes the object form. That codec gets the word
 * through read_accelerator_word, so the provider words are kept in one list.
 */
#include "records/accelerator.hpp"

#include <fmt/format.h>

namespace quil::records {

using json::field;

const json::Words<RuntimeVariant>& json_words(json::Tag<RuntimeVariant>) {
    // The position of a word is its enum value: "coreml" stands at index 2, as Coreml does in
    // RuntimeVariant. parse_runtime_variant casts the index back, so a new variant must take the
    // same place in both lists.
    static const json::Words<RuntimeVariant> words("RuntimeVariant",
                                                   {"cuda", "directml", "coreml", "cpu"});
    return words;
}

std::string_view runtime_variant_word(RuntimeVariant variant) {
    return json_words(json::Tag<RuntimeVariant>{}).word(variant);
}

Result<RuntimeVariant> parse_runtime_variant(std::string_view text) {
    const auto words = json_words(json::Tag<RuntimeVariant>{}).words();
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The index found is the enum value, so "directml" matches at 1 and gives Directml. The
        // cast is not checked and relies on the word list having the enum's order.
        if (words[i] == text) return static_cast<RuntimeVariant>(i);
    }
    return fail(format_error("unknown runtime variant {}", text));
}

const json::Words<Accelerator::Kind>& accelerator_words() {
    // Must follow the order of Accelerator::Kind. It is a separate list from the runtime variant
    // words, though the texts are equal now, so a change to one does not reach the other.
    static const json::Words<Accelerator::Kind> words("Accelerator",
                                                      {"cuda", "directml", "coreml", "cpu"});
    return words;
}

const json::Record<GpuCompute>& json_record(json::Tag<GpuCompute>) {
    // The quoted keys are the stored format and are independent of the member names: vram_mb
    // travels as "vramMb". Renaming a member is harmless, changing a key breaks existing texts,
    // and moving a line changes the order written.
    static const json::Record<GpuCompute> record("GpuCompute",
                                                 {
                                                     field<&GpuCompute::backend>("backend"),
                                                     field<&GpuCompute::vram_mb>("vramMb"),
                                                     field<&GpuCompute::device>("device"),
                                                 });
    return record;
}

const json::Record<ProbeResult>& json_record(json::Tag<ProbeResult>) {
    // NanForNull on max_abs_err lets a JSON null stand for not-a-number, which JSON numbers cannot
    // express.
    static const json::Record<ProbeResult> record(
        "ProbeResult", {
                           field<&ProbeResult::ok>("ok"),
                           field<&ProbeResult::variant>("variant"),
                           field<&ProbeResult::accelerator>("accelerator"),
                           field<&ProbeResult::ms>("ms"),
                           field<&ProbeResult::max_abs_err, json::NanForNull>("max_abs_err"),
                           field<&ProbeResult::error>("error"),
                       });
    return record;
}

const json::Record<TrialResult>& json_record(json::Tag<TrialResult>) {
    static const json::Record<TrialResult> record("TrialResult",
                                                  {
                                                      field<&TrialResult::use_gpu>("use_gpu"),
                                                      field<&TrialResult::gpu_ms>("gpu_ms"),
                                                      field<&TrialResult::cpu_ms>("cpu_ms"),
                                                      field<&TrialResult::reason>("reason"),
                                                  });
    return record;
}

const json::Record<Selection>& json_record(json::Tag<Selection>) {
    static const json::Record<Selection> record("Selection",
                                                {
                                                    field<&Selection::variant>("variant"),
                                                    field<&Selection::accelerator>("accelerator"),
                                                    field<&Selection::device_name>("device_name"),
                                                    field<&Selection::attempts>("attempts"),
                                                    field<&Selection::decided_at>("decided_at"),
                                                    field<&Selection::fingerprint>("fingerprint"),
                                                });
    return record;
}

const json::Record<ProbeReport>& json_record(json::Tag<ProbeReport>) {
    static const json::Record<ProbeReport> record(
        "ProbeReport", {
                           field<&ProbeReport::compute>("compute"),
                           field<&ProbeReport::ms>("ms"),
                           json::defaulted<&ProbeReport::devices>("devices"),
                       });
    return record;
}

bool read_accelerator_word(json::Reader& reader, Accelerator::Kind& out) {
    return accelerator_words().read_string_form(reader, out);
}

Result<Accelerator::Kind> read_accelerator_word(json::Reader& reader) {
    // Only a starting value for the out parameter; it is returned only after a successful read has
    // replaced it.
    Accelerator::Kind kind = Accelerator::Kind::Cpu;
    if (!read_accelerator_word(reader, kind)) return fail(reader.take_error());
    return kind;
}

Result<RuntimeVariant> read_runtime_variant(json::Reader& reader) {
    return json::read_next<RuntimeVariant>(reader);
}

Result<Accelerator> read_accelerator(json::Reader& reader) {
    return json::read_next<Accelerator>(reader);
}

Result<GpuCompute> read_gpu_compute(json::Reader& reader) {
    return json::read_next<GpuCompute>(reader);
}

Result<ProbeResult> read_probe_result(json::Reader& reader) {
    return json::read_next<ProbeResult>(reader);
}

Result<std::vector<ProbeResult>> read_probe_result_list(json::Reader& reader) {
    return json::read_next<std::vector<ProbeResult>>(reader);
}

Result<TrialResult> read_trial_result(json::Reader& reader) {
    return json::read_next<TrialResult>(reader);
}

void write_gpu_compute(std::string& out, const GpuCompute& gpu) {
    json::Writer w(out, json::Layout::Compact);
    json::write_json(w, gpu);
}

void write_probe_result(json::Writer& writer, const ProbeResult& result) {
    json::write_json(writer, result);
}

std::string write_trial_result(const TrialResult& result) {
    return json::to_json_text(result, json::Layout::Compact);
}

Result<Selection> read_selection(std::string_view text) {
    return json::read_json<Selection>(text);
}

std::string write_selection(const Selection& selection) {
    return json::to_json_text(selection, json::Layout::Pretty);
}

Accelerator variant_accelerator(RuntimeVariant variant, std::uint32_t device) {
    switch (variant) {
        case RuntimeVariant::Cuda:
            return Accelerator::cuda(device);
        case RuntimeVariant::Directml:
            return Accelerator::directml(device);
        case RuntimeVariant::Coreml:
            return Accelerator::coreml();
        case RuntimeVariant::Cpu:
            break;
    }
    // Reached by Cpu through the break, and by a value outside the enum too, so the function
    // returns a provider in every case. Coreml and Cpu drop the device number given.
    return Accelerator::cpu();
}

GpuCompute new_none_entry() {
    return GpuCompute{"none", 0, ""};
}

}  // namespace quil::records

namespace quil::json {

namespace {

using records::Accelerator;

constexpr std::string_view k_expected = "internally tagged enum Accelerator";

// Called only for a kind that has a device, so whatever is not Cuda here is Directml.
std::string variant_length_text(Accelerator::Kind kind) {
    return kind == Accelerator::Kind::Cuda ? "struct variant Accelerator::Cuda with 1 element"
                                           : "struct variant Accelerator::Directml with 1 element";
}

// The device number held by an already read value, as a u32 field would read it.
bool device_from_value(Reader& r, const Value& v, std::uint32_t& out) {
    if (const auto n = v.as_u64()) {
        // 4294967295 is the largest number accepted; 4294967296 is reported as an invalid value
        // instead of being cut down to 0 by the cast.
        if (*n <= 0xFFFFFFFFu) {
            out = static_cast<std::uint32_t>(*n);
            return true;
        }
        return r.fail_here(invalid_value_message(found_u64(*n), "u32"));
    }
    // A negative integer has the right type but the wrong range, so -1 is an invalid value, while
    // a string falls through to the invalid type message below.
    if (v.kind() == Kind::NegInt) {
        return r.fail_here(invalid_value_message(found_i64(*v.as_i64()), "u32"));
    }
    return r.fail_here(invalid_type_message(found_value(v), "u32"));
}

// Object form: `ep` may stand anywhere; the other members are set aside until the word is known,
// so their failures are reported once the object is closed.
bool read_object_form(Reader& r, Accelerator& out) {
    std::optional<Accelerator::Kind> kind;
    std::optional<Value> device;
    // A second `device` cannot fail on the spot, because the word may still come and may name a
    // provider without one: {"device":1,"device":2,"ep":"cpu"} is read as Cpu, while the same text
    // with "cuda" fails.
    bool repeated_device = false;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(key, has)) return r.abandon(Form::Object);
        if (!has) break;
        if (key == "ep") {
            // Unlike `device`, a second `ep` is wrong for every provider, so it fails at once,
            // before its value is read.
            if (kind) {
                r.fail(duplicate_field_message("ep"));
                return r.abandon(Form::Object);
            }
            Accelerator::Kind word = Accelerator::Kind::Cpu;
            if (!r.colon() || !records::read_accelerator_word(r, word)) {
                return r.abandon(Form::Object);
            }
            kind = word;
        } else if (key == "device") {
            Value v;
            if (!r.colon() || !r.read_value(v)) return r.abandon(Form::Object);
            if (device) repeated_device = true;
            device = std::move(v);
        } else if (!r.colon() || !r.skip_value()) {
            return r.abandon(Form::Object);
        }
    }
    // Up to here the object is open and failures leave through abandon; from here on it is closed
    // and they are reported directly with fail_here.
    if (!r.end_object()) return false;
    if (!kind) return r.fail_here(missing_field_message("ep"));
    // The kind must be set before has_device is asked, since that looks at out.kind. For Coreml
    // and Cpu the collected device value is ignored, whatever its type.
    out.kind = *kind;
    out.device = 0;
    if (!out.has_device()) return true;
    if (repeated_device) return r.fail_here(duplicate_field_message("device"));
    if (!device) return r.fail_here(missing_field_message("device"));
    return device_from_value(r, *device, out.device);
}

// Array form: the word, then the variant's values in order.
bool read_array_form(Reader& r, Accelerator& out) {
    bool has = false;
    if (!r.next_element(has)) return r.abandon(Form::Array);
    if (!has) {
        r.fail(missing_field_message("ep"));
        return r.abandon(Form::Array);
    }
    Accelerator::Kind kind = Accelerator::Kind::Cpu;
    if (!records::read_accelerator_word(r, kind)) return r.abandon(Form::Array);
    // Surplus elements are collected too, so that the length message below can give their full
    // count.
    std::vector<Value> rest;
    for (;;) {
        if (!r.next_element(has)) return r.abandon(Form::Array);
        if (!has) break;
        rest.emplace_back();
        if (!r.read_value(rest.back())) return r.abandon(Form::Array);
    }
    if (!r.end_array()) return false;
    out.kind = kind;
    out.device = 0;
    const std::size_t wanted = out.has_device() ? 1 : 0;
    if (wanted == 1) {
        if (rest.empty()) return r.fail_here(invalid_length_message(0, variant_length_text(kind)));
        // The device is checked before the length: ["cuda","x",5] fails on the type of "x", not on
        // the extra element.
        if (!device_from_value(r, rest[0], out.device)) return false;
    }
    // With ["cuda",0,5] rest holds 2 values and 1 is wanted, so it fails with "1 element in
    // sequence". ["cpu",1] fails as well, with 1 against 0, although the object form ignores a
    // device given for cpu.
    if (rest.size() > wanted) {
        return r.fail_here(invalid_length_message(
            rest.size(), fmt::format("{} element{} in sequence", wanted, wanted == 1 ? "" : "s")));
    }
    return true;
}

}  // namespace

bool Codec<Accelerator>::read(Reader& r, Accelerator& out) {
    const int c = r.peek_token();
    if (c != '{' && c != '[') {
        // A negative token means the input has ended, which gets its own message instead of a type
        // error.
        if (c < 0) return r.fail_at_peek(text::eof_value);
        return r.fail_invalid_type(k_expected);
    }
    // Read into a local and copied at the end, so a failed read leaves the caller's `out` as it
    // was.
    Accelerator value;
    if (c == '{') {
        if (!r.begin_object() || !read_object_form(r, value)) return false;
    } else {
        if (!r.begin_array() || !read_array_form(r, value)) return false;
    }
    out = value;
    return true;
}

void Codec<Accelerator>::write(Writer& w, const Accelerator& a) {
    w.begin_object();
    w.key("ep");
    records::accelerator_words().write(w, a.kind);
    // A device left in a Coreml or Cpu value is not written and reads back as 0; the two still
    // compare equal, because operator== ignores it there.
    if (a.has_device()) w.field_u64("device", a.device);
    w.end_object();
}

}  // namespace quil::json
