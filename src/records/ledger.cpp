/*
 * Binds the crash ledger's structs to JSON through one table for each, and reads and writes them
 * from those tables. The table of State leads to the other two, since a State holds an optional
 * Marker and a map of UnfitVerdict. read_state and write_state deal with the whole text; the
 * readers between them take one part from a reader the caller has already placed there.
 */
#include "records/ledger.hpp"

namespace quil::records {

using json::defaulted;
using json::field;

const json::Record<Marker>& json_record(json::Tag<Marker>) {
    // Built on the first call and shared afterwards; the language makes other threads wait while
    // one builds it. Existing ledger files hold these quoted keys, so a changed key no longer
    // matches them.
    static const json::Record<Marker> record("Marker", {
                                                           field<&Marker::phase>("phase"),
                                                           field<&Marker::model>("model"),
                                                           field<&Marker::gpu>("gpu"),
                                                           field<&Marker::at>("at"),
                                                       });
    return record;
}

const json::Record<UnfitVerdict>& json_record(json::Tag<UnfitVerdict>) {
    static const json::Record<UnfitVerdict> record(
        "UnfitVerdict", {
                            field<&UnfitVerdict::model_id>("model_id"),
                            field<&UnfitVerdict::model_version>("model_version"),
                            field<&UnfitVerdict::reason>("reason"),
                            field<&UnfitVerdict::until>("until"),
                        });
    return record;
}

const json::Record<State>& json_record(json::Tag<State>) {
    // `clean_shutdown` and `unfit` may be missing from the text and then read as unset and as an
    // empty map.
    static const json::Record<State> record("State",
                                            {
                                                field<&State::phase>("phase"),
                                                defaulted<&State::clean_shutdown>("clean_shutdown"),
                                                field<&State::model_crashes>("model_crashes"),
                                                field<&State::model_blocks>("model_blocks"),
                                                field<&State::gpu_demotions>("gpu_demotions"),
                                                defaulted<&State::unfit>("unfit"),
                                                field<&State::init_attempts>("init_attempts"),
                                                field<&State::cooldown_until>("cooldown_until"),
                                            });
    return record;
}

// A JSON null succeeds with an empty optional, so the caller tests two layers: the Result, then
// the Marker inside it.
Result<std::optional<Marker>> read_marker(json::Reader& reader) {
    return json::read_next<std::optional<Marker>>(reader);
}

Result<TimeList> read_json_time_list(json::Reader& reader) {
    return json::read_next<TimeList>(reader);
}

// A model given twice is replaced, not merged: {"a":[1],"a":[2]} gives "a" the list [2].
Result<TimeListMap> read_time_list_map(json::Reader& reader) {
    return json::read_next<TimeListMap>(reader);
}

Result<TimeMap> read_time_map(json::Reader& reader) {
    return json::read_next<TimeMap>(reader);
}

// One verdict that cannot be read fails the whole map, and the entries read before it are dropped.
Result<UnfitMap> read_unfit_map(json::Reader& reader) {
    return json::read_next<UnfitMap>(reader);
}

std::string write_state(const State& state) {
    return json::to_json_text(state, json::Layout::Compact);
}

Result<State> read_state(std::string_view text) {
    return json::read_json<State>(text);
}

}  // namespace quil::records
