/*
 * Maps the identity record and the reset request to and from JSON. Each json_record overload holds
 * one type's field table, and the read and write functions below hand text or records to the json
 * library, which works from those tables in both directions.
 */
#include "sealing/identity_records.hpp"

#include "records/json/json.hpp"

namespace quil::sealing {

const json::Record<IdentityFile>& json_record(json::Tag<IdentityFile>) {
    using json::Omit;
    using json::Presence;
    // Built once, on the first call, and shared afterwards; C++ makes that initialization
    // thread-safe. The quoted names are the keys on disk, so renaming one makes existing files
    // unreadable or loses the member.
    static const json::Record<IdentityFile> record(
        "IdentityFile",
        {
            json::field<&IdentityFile::v>("v"),
            json::field<&IdentityFile::device_id>("device_id"),
            json::field<&IdentityFile::created_at>("created_at"),
            json::field<&IdentityFile::machine>("machine"),
            json::field<&IdentityFile::key_ref>("key_ref", Presence::Required, Omit::WhenUnset),
            json::field<&IdentityFile::key_id>("key_id", Presence::Required, Omit::WhenUnset),
            json::field<&IdentityFile::key_storage>("key_storage", Presence::Required,
                                                    Omit::WhenUnset),
            json::field<&IdentityFile::conflict_reset_at>("conflict_reset_at", Presence::Required,
                                                          Omit::WhenUnset),
        });
    return record;
}

const json::Record<ResetRequest>& json_record(json::Tag<ResetRequest>) {
    // The order of the fields here is the order in which they are written.
    static const json::Record<ResetRequest> record(
        "ResetRequest", {
                            json::field<&ResetRequest::reason>("reason"),
                            json::field<&ResetRequest::device_id>("device_id"),
                            json::field<&ResetRequest::at>("at"),
                        });
    return record;
}

Result<IdentityFile> read_identity_json(std::string_view text) {
    return json::read_json<IdentityFile>(text);
}

std::string write_identity_json(const IdentityFile& identity) {
    return json::to_json_text(identity, json::Layout::Pretty);
}

Result<ResetRequest> read_reset_request(std::string_view text) {
    return json::read_json<ResetRequest>(text);
}

std::string write_reset_request(const ResetRequest& request) {
    return json::to_json_text(request, json::Layout::Compact);
}

}  // namespace quil::sealing
