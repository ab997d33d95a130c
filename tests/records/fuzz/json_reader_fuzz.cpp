// libFuzzer target over the JSON reader: any input either fails with a positioned message inside
// the input, or reads as a value that both writers write back to the same value; the record
// readers never crash and whatever they accept writes back to itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/accelerator.hpp"
#include "records/json/json.hpp"
#include "records/status_parts.hpp"

namespace {

using namespace quil;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_position(const Error& e, std::string_view input) {
    const auto* source = e.source_as<json::ReadError>();
    check(source != nullptr);
    const json::Position p = source->position();
    check(p.line >= 1);
    check(p.column <= input.size());
}

template <class T>
void check_record(std::string_view input) {
    auto r = json::read_json<T>(input);
    if (!r) {
        check_position(r.error(), input);
        return;
    }
    for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        const std::string text = json::to_json_text(*r, layout);
        auto back = json::read_json<T>(text);
        check(back.has_value());
        check(json::to_json_text(*back, json::Layout::Compact) ==
              json::to_json_text(*r, json::Layout::Compact));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_json_bytes(input);
    if (!value) {
        check_position(value.error(), input);
    } else {
        for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
            auto back = json::parse_json_text(json::to_text(*value, layout));
            check(back.has_value());
            check(*back == *value);
        }
        // The same value converted without positions reads the same way.
        auto from_value = json::read_json_from_value<records::Refusal>(*value);
        if (!from_value) check(!from_value.error().source_as<json::ReadError>()->has_position());
    }
    json::Reader skipper(input);
    if (skipper.skip_value()) {
        (void)skipper.finish();
    }
    check_record<records::Refusal>(input);
    check_record<std::vector<records::ModelStatus>>(input);
    check_record<std::vector<records::PublicModel>>(input);
    check_record<records::Phase>(input);
    check_record<records::Accelerator>(input);
    check_record<std::vector<records::ProbeResult>>(input);
    check_record<records::TrialResult>(input);
    return 0;
}
