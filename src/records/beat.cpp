/*
 * Describes the Beat and Stuck records by their JSON keys and reads and writes them through the
 * generic json functions. A beat is written as one compact text and read back from a whole text,
 * while a Stuck can also be read alone from a reader already standing in a larger one.
 */
#include "records/beat.hpp"

namespace quil::records {

using json::defaulted;
using json::field;

// The liveness thread writes beats until the process is gone, after static objects are
// destroyed at exit; these two descriptions are therefore never destroyed.
const json::Record<Stuck>& json_record(json::Tag<Stuck>) {
    static const auto* record = new json::Record<Stuck>("Stuck", {
                                                         field<&Stuck::seq>("seq"),
                                                         field<&Stuck::what>("what"),
                                                         field<&Stuck::quiet_s>("quietS"),
                                                         field<&Stuck::pids>("pids"),
                                                         field<&Stuck::alarm>("alarm"),
                                                     });
    return *record;
}

const json::Record<Beat>& json_record(json::Tag<Beat>) {
    // Each key is defaulted, so a beat text lacking some of them still reads; Stuck uses plain
    // fields instead.
    static const auto* record = new json::Record<Beat>(
        "Beat", {
                    defaulted<&Beat::pid>("pid"),
                    defaulted<&Beat::at>("at"),
                    defaulted<&Beat::beat>("beat"),
                    defaulted<&Beat::async_runtime_age_ms>("asyncRuntimeAgeMs"),
                    defaulted<&Beat::version>("version"),
                    defaulted<&Beat::quiet_s>("quietS"),
                    defaulted<&Beat::open>("open"),
                    defaulted<&Beat::stuck>("stuck"),
                });
    return *record;
}

Result<std::optional<Stuck>> read_stuck(json::Reader& reader) {
    // Two layers to check: the Result tells of a failed read, the optional whether there is a
    // Stuck at all.
    return json::read_next<std::optional<Stuck>>(reader);
}

std::string write_beat(const Beat& beat) {
    return json::to_json_text(beat, json::Layout::Compact);
}

Result<Beat> read_beat(std::string_view text) {
    return json::read_json<Beat>(text);
}

}  // namespace quil::records
