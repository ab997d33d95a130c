/*
 * Turns the bytes of two JSON files into records in one pass, key by key, with no tree in between.
 * The loading functions read a file under a size limit and pass its bytes to parse_document, which
 * checks the encoding, runs the record's reader and demands that nothing is left over. Each record
 * reader gives read_object a list of keys and a function that reads the value for a key's
 * position, so the list and that function must agree on the order. A false from a reader travels
 * straight up and ends the parse, and the half-filled record is dropped.
 */
#include "status/public_files.hpp"

#include <string_view>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "records/json/reader.hpp"
#include "setup/app_folders.hpp"

namespace quil::app {
namespace {

using json::Reader;

// The reader stops at the first false; nothing read before it is kept by the callers.
bool read_text(Reader& r, std::string& out) {
    return r.read_string(out);
}
// null, or a value that `read_value` reads.
template <typename T, typename ReadValue>
bool read_or_null(Reader& r, std::optional<T>& out, ReadValue read_value) {
    bool was_null = false;
    // Null is asked about first; when the answer is no, the value is still there for `read_value`.
    if (!r.read_null(was_null)) return false;
    if (was_null) {
        out.reset();
        return true;
    }
    // The value goes into a local first, so `out` changes only after a complete read.
    T value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
}
bool read_optional_text(Reader& r, std::optional<std::string>& out) {
    return read_or_null(r, out, read_text);
}
bool read_boolean(Reader& r, bool& out) {
    return r.read_bool(out);
}
bool read_optional_boolean(Reader& r, std::optional<bool>& out) {
    return read_or_null(r, out, read_boolean);
}
bool read_count(Reader& r, std::uint64_t& out) {
    return r.read_u64(out);
}
bool read_optional_count(Reader& r, std::optional<std::uint64_t>& out) {
    return read_or_null(r, out, read_count);
}
bool read_fraction(Reader& r, double& out) {
    return r.read_f64(out);
}
bool read_optional_fraction(Reader& r, std::optional<double>& out) {
    return read_or_null(r, out, read_fraction);
}

// One object whose known keys (in `keys`, at most 64) are read by `member(index)`; unknown keys
// are skipped whole, a known key met twice fails.
template <std::size_t N, typename Member>
bool read_object(Reader& r, const std::string_view (&keys)[N], Member&& member) {
    // Each known key owns one bit of `seen`, which has 64 of them.
    static_assert(N <= 64);
    if (!r.begin_object("a map")) return false;
    std::uint64_t seen = 0;
    for (;;) {
        std::string_view key;
        bool has_key = false;
        if (!r.next_key(key, has_key)) return false;
        if (!has_key) break;
        // N is no valid position, so it marks a key that is not in the list.
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i] == key) {
                index = i;
                break;
            }
        }
        if (!r.colon()) return false;
        // An unknown key leaves no mark in `seen`, so meeting it twice is no error.
        if (index == N) {
            if (!r.skip_value()) return false;
            continue;
        }
        // The key at position 2 owns the bit with value 4. Its first appearance sets the bit and a
        // second one finds it set and fails, so neither value silently wins over the other.
        if ((seen >> index) & 1u) return r.fail_here("duplicate field");
        seen |= std::uint64_t{1} << index;
        // `member` has to read exactly the one value after the colon, or the search for the next
        // key would start in the wrong place.
        if (!member(index)) return false;
    }
    return r.end_object();
}

// A JSON array read into `out`, whose former items are dropped first. An empty array gives an
// empty list, and one element that cannot be read fails the whole list.
template <typename T, typename Element>
bool read_list(Reader& r, std::vector<T>& out, Element&& element) {
    if (!r.begin_array()) return false;
    out.clear();
    for (;;) {
        bool has = false;
        if (!r.next_element(has)) return false;
        if (!has) break;
        // A new item for each element, so a key absent here keeps its default and does not take
        // the value of the element before.
        T item{};
        if (!element(item)) return false;
        out.push_back(std::move(item));
    }
    return r.end_array();
}

// Only `accelerator` may be null; the other three need a string whenever their key is present.
bool read_model(Reader& r, PublicModel& m) {
    static constexpr std::string_view keys[] = {"modelId", "status", "accelerator", "taskType"};
    return read_object(r, keys, [&](std::size_t i) {
        switch (i) {
            case 0: return read_text(r, m.modelId);
            case 1: return read_text(r, m.status);
            case 2: return read_optional_text(r, m.accelerator);
            default: return read_text(r, m.taskType);
        }
    });
}

bool read_blocked(Reader& r, BlockedModel& m) {
    static constexpr std::string_view keys[] = {"modelId", "until"};
    return read_object(r, keys, [&](std::size_t i) {
        return i == 0 ? read_text(r, m.modelId) : read_text(r, m.until);
    });
}

bool read_guard_lines(Reader& r, GuardLines& l) {
    static constexpr std::string_view keys[] = {"cpuOthers", "cpuTotal",   "gpuOthers",
                                                "fan",       "memoryFree", "gpuBusy"};
    // The pointers stand in the order of `keys`: "fan" is at position 3 in both lists, so its
    // number lands in `l.fan`. Moving or adding an entry in one list needs the same change in the
    // other.
    double* fields[] = {&l.cpuOthers, &l.cpuTotal, &l.gpuOthers, &l.fan, &l.memoryFree, &l.gpuBusy};
    return read_object(r, keys, [&](std::size_t i) { return read_fraction(r, *fields[i]); });
}

// Null clears `out`, which is how the file says that there is no guard. An object is read into a
// local and handed over only when all of it was read.
bool read_guard(Reader& r, std::optional<GuardInfo>& out) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
        out.reset();
        return true;
    }
    GuardInfo g;
    static constexpr std::string_view keys[] = {"state", "reason", "lines"};
    if (!read_object(r, keys, [&](std::size_t i) {
            switch (i) {
                case 0: return read_text(r, g.state);
                case 1: return read_optional_text(r, g.reason);
                // Unlike the reason before it, this must be an object when the key is present;
                // null fails.
                default: return read_guard_lines(r, g.lines);
            }
        }))
        return false;
    out = std::move(g);
    return true;
}

// A single line may be null, which leaves it unset just as an absent key does. The object around
// the lines may not be null.
bool read_owner_lines(Reader& r, OwnerLines& l) {
    static constexpr std::string_view keys[] = {
        "cpuOthersMaxFraction", "cpuTotalMaxFraction",   "gpuOthersMaxFraction",
        "fanMaxFraction",       "memoryFreeMinFraction", "gpuBusyMaxFraction"};
    // Same order as `keys`, as in read_guard_lines, but pointing to optionals so that a line set
    // to 0 differs from one that is not set.
    std::optional<double>* fields[] = {&l.cpu_others_max_fraction, &l.cpu_total_max_fraction,
                                       &l.gpu_others_max_fraction, &l.fan_max_fraction,
                                       &l.memory_free_min_fraction, &l.gpu_busy_max_fraction};
    return read_object(r, keys,
                       [&](std::size_t i) { return read_optional_fraction(r, *fields[i]); });
}

// The case numbers are positions in `keys`, counted from 0 across the rows: "models" opens the
// third row of five and is therefore case 10. A key put in the middle shifts every case after it,
// so new keys are simplest to add at the end.
bool read_status(Reader& r, PublicStatus& s) {
    static constexpr std::string_view keys[] = {
        "version",        "state",         "environment",  "deviceId",     "serving",
        "pauseReason",    "sealedDelivery", "accelerator", "gpuBackend",   "gpuDevice",
        "models",         "tasksCompleted", "tasksFailed", "lastError",    "lastRegisterAt",
        "updatedAt",      "phase",         "activity",     "hint",         "stopNote",
        "blockedModels",  "recent",        "localApi",     "localApiAuth", "maxInputTokens",
        "tasksRunning",   "taskSlots",     "heat",         "taskCap",      "guard",
        "ownerLines"};
    return read_object(r, keys, [&](std::size_t i) {
        switch (i) {
            case 0: return read_text(r, s.version);
            case 1: return read_text(r, s.state);
            case 2: return read_text(r, s.environment);
            case 3: return read_text(r, s.deviceId);
            case 4: return read_boolean(r, s.serving);
            case 5: return read_optional_text(r, s.pauseReason);
            case 6: return read_boolean(r, s.sealedDelivery);
            case 7: return read_text(r, s.accelerator);
            case 8: return read_text(r, s.gpuBackend);
            case 9: return read_text(r, s.gpuDevice);
            // Each element goes through its own read_object call with its own `seen`, so "modelId"
            // may appear once in every model.
            case 10: return read_list(r, s.models, [&](PublicModel& m) { return read_model(r, m); });
            case 11: return read_count(r, s.tasksCompleted);
            case 12: return read_count(r, s.tasksFailed);
            case 13: return read_optional_text(r, s.lastError);
            case 14: return read_optional_text(r, s.lastRegisterAt);
            case 15: return read_text(r, s.updatedAt);
            case 16: return read_text(r, s.phase);
            case 17: return read_text(r, s.activity);
            case 18: return read_text(r, s.hint);
            case 19: return read_text(r, s.stopNote);
            case 20:
                return read_list(r, s.blockedModels,
                                 [&](BlockedModel& m) { return read_blocked(r, m); });
            case 21: return read_list(r, s.recent, [&](std::string& t) { return read_text(r, t); });
            case 22: return read_text(r, s.localApi);
            case 23: return read_boolean(r, s.localApiAuth);
            case 24: return read_optional_count(r, s.maxInputTokens);
            case 25: return read_optional_count(r, s.tasksRunning);
            case 26: return read_optional_count(r, s.taskSlots);
            case 27: return read_optional_text(r, s.heat);
            case 28: return read_optional_count(r, s.taskCap);
            case 29: return read_guard(r, s.guard);
            // Position 30, the last key. A key added after it needs a case of its own here, or its
            // value would be read as owner lines.
            default: return read_owner_lines(r, s.ownerLines);
        }
    });
}

// `autoUpdate` has three outcomes: true, false, and none when the key is absent or null. Code that
// compares it must first check that it is there.
bool read_update(Reader& r, UpdateInfo& u) {
    static constexpr std::string_view keys[] = {"autoUpdate", "checkedAt", "outcome",    "detail",
                                                "current",    "latest",    "installedAt"};
    return read_object(r, keys, [&](std::size_t i) {
        switch (i) {
            case 0: return read_optional_boolean(r, u.autoUpdate);
            case 1: return read_optional_text(r, u.checkedAt);
            case 2: return read_text(r, u.outcome);
            case 3: return read_text(r, u.detail);
            case 4: return read_text(r, u.current);
            case 5: return read_optional_text(r, u.latest);
            default: return read_optional_text(r, u.installedAt);
        }
    });
}

// The whole document must be the one object: a byte-order mark, any other value or anything
// after the closing brace but white space drops the file.
template <typename T, typename Read>
std::optional<T> parse_document(std::string_view bytes, Read&& read) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    Reader r(bytes);
    if (r.peek_token() != '{') return std::nullopt;
    T out{};
    // finish runs only after the record was read, and it refuses a document such as `{} x`, where
    // something follows the closing brace.
    if (!read(r, out) || !r.finish()) return std::nullopt;
    return out;
}

std::optional<std::string> read_public_file(const std::string& folder, std::string_view name) {
    // The limit is 4 << 20, which is 4,194,304 bytes. A read that fails for whatever reason comes
    // back as none.
    auto bytes = read_file_bytes(folder + "/" + std::string(name), k_public_file_limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// Works on bytes alone and touches no file. An empty object is valid and gives a record with all
// its defaults.
std::optional<PublicStatus> parse_public_status(std::string_view bytes) {
    return parse_document<PublicStatus>(bytes, read_status);
}

std::optional<UpdateInfo> parse_update_info(std::string_view bytes) {
    return parse_document<UpdateInfo>(bytes, read_update);
}

// A file that is missing, cannot be read or is not valid gives the same none, so the caller cannot
// tell these apart.
std::optional<PublicStatus> load_public_status_in(const std::string& public_folder) {
    const auto bytes = read_public_file(public_folder, k_status_file_name);
    if (!bytes) return std::nullopt;
    return parse_public_status(*bytes);
}

UpdateInfo read_update_info_in(const std::string& public_folder) {
    const auto bytes = read_public_file(public_folder, k_update_file_name);
    if (!bytes) return {};
    // A file that does not parse gives the same record as no file at all, so callers look at the
    // optional fields to learn whether something was really stated.
    return parse_update_info(*bytes).value_or(UpdateInfo{});
}

// The folder is worked out from `env` at each call and not remembered.
std::optional<PublicStatus> load_public_status(const platform::Environment& env) {
    return load_public_status_in(public_folder(env));
}

UpdateInfo read_update_info(const platform::Environment& env) {
    return read_update_info_in(public_folder(env));
}

}  // namespace quil::app
