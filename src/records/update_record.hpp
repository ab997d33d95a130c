// The update record (update.json in the public folder, read by the menu-bar app) and the
// `Artifact` entries of the signed update manifest.
//
// update.json is stored by its own steps rather than the shared atomic replacement: a temporary
// sibling of this writer's own (update.PID-N.tmp-write) is created exclusively without following
// a link and with mode 0644, flushed, handed to the public folder's owner when run as root, and
// renamed over the target. Nothing is reported: after any failure update.json is as it was.
//
// Thread-safety: stateless. Two processes storing at once each write their own temporary file;
// the later rename wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/accounts.hpp"
#include "records/json/record.hpp"
#include "records/map_codec.hpp"

namespace quil::records {

inline constexpr std::string_view k_update_file = "update.json";

// Every field has a value for an absent key; the record is named "Record" in messages.
struct UpdateInfo {
    std::optional<bool> auto_update;
    std::optional<std::string> checked_at;
    std::string outcome;
    std::string detail;
    std::string current;
    std::optional<std::string> latest;
    std::optional<std::string> installed_at;
    std::optional<std::string> installing_since;
    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// One downloadable package of the manifest.
struct Artifact {
    std::string url;
    std::string sha256;
    std::optional<std::uint64_t> size;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

using ArtifactMap = std::map<std::string, Artifact>;

const json::Record<UpdateInfo>& json_record(json::Tag<UpdateInfo>);
const json::Record<Artifact>& json_record(json::Tag<Artifact>);

// Indented, every key always written, no line end after the closing brace; bytes of texts that
// are not UTF-8 are replaced by U+FFFD.
[[nodiscard]] std::string write_update_record(const UpdateInfo& info);
// The record from its text, by the record's reading rules.
[[nodiscard]] Result<UpdateInfo> read_update_record(std::string_view text);
// update.json in `public_folder`; the empty record when the file is missing, unreadable (a
// link counts as unreadable) or does not read.
[[nodiscard]] UpdateInfo read_update_state(const std::string& public_folder);
// Replaces update.json in `public_folder` with `bytes` by the steps above.
void store_update_record(const std::string& public_folder, std::string_view bytes,
                         const platform::Accounts& accounts = platform::system_accounts());
// Records the automatic-update choice, keeping every other field as read.
void save_update_record(const std::string& public_folder, bool auto_update,
                        const platform::Accounts& accounts = platform::system_accounts());

// The manifest's `artifacts` object at the reader's position; a key given twice keeps the
// later value.
[[nodiscard]] Result<ArtifactMap> read_artifact(json::Reader& reader);

}  // namespace quil::records
