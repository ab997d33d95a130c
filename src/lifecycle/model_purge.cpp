/*
 * Goes through the entries of the models folder and removes those that pass a chain of tests: a
 * real folder, a readable meta file, a folder name that fits it, no assignment, no pin and, last
 * because it walks the whole tree, enough age. An entry that cannot be read or understood stays.
 * Successful removals are collected first; the log lines and the callback then run over that list,
 * so they tell of nothing that failed to go.
 */
#include "lifecycle/model_purge.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "lifecycle/cpu_priority.hpp"
#include "lifecycle/model_files_step.hpp"
#include "records/cached_model.hpp"
#include "trace/diagnostic_log.hpp"

namespace quil::lifecycle {

namespace {

struct TreeFacts {
    std::optional<std::int64_t> newest_ns;  // since the epoch
    std::uint64_t bytes = 0;
};

// Takes the newest modification time over files and folders alike, but adds up the sizes of
// non-folders only. One fresh file deep down therefore makes the whole model count as recent.
void note(TreeFacts& facts, const struct stat& st) {
    const std::int64_t ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!facts.newest_ns || ns > *facts.newest_ns) facts.newest_ns = ns;
    if (!S_ISDIR(st.st_mode)) facts.bytes += static_cast<std::uint64_t>(st.st_size);
}

// The folder `st` describes and everything below it, no link followed; unreadable entries are
// passed over.
TreeFacts tree_facts(int models, const std::string& name, const struct stat& st) {
    TreeFacts facts;
    // Counting the folder itself first gives an age even when it cannot be opened below.
    note(facts, st);
    const UniqueFd folder(
        ::openat(models, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok()) return facts;
    walk_folder(folder.get(), name, WalkRules{.one_device = false}, [&facts](const WalkEntry& e) {
        note(facts, e.st);
        return WalkStep::Enter;
    });
    return facts;
}

std::string one_decimal(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace

std::vector<PurgedModel> purge_stale_models(
    const std::string& models_folder, const std::vector<records::SlmConfig>& models,
    const PurgeSettings& settings, const Clock& clock,
    const std::function<void(const PurgedModel&)>& record_purge) {
    std::vector<PurgedModel> removed;
    if (!settings.stale_model_grace_days) return removed;
    const double grace_days = *settings.stale_model_grace_days;
    if (std::isnan(grace_days)) return removed;

    std::set<std::pair<std::string, std::string>> assigned;
    // An assignment without a version stands for version "1", the form compared with the meta
    // file's identity below.
    for (const auto& m : models)
        assigned.insert({m.model_id, m.model_version.empty() ? "1" : m.model_version});

    const UniqueFd folder(::open(models_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) return removed;
    auto entries = list_folder(folder.get());
    if (!entries) return removed;

    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch())
            .count();
    // Floating point, because a large grace would overflow 64-bit nanoseconds: 200,000 days are
    // 1.728e19 ns, above the limit of about 9.22e18.
    const long double grace_ns = static_cast<long double>(grace_days) * 86'400'000'000'000.0L;

    for (const auto& name : *entries) {
        // Only successful removals count towards the limit, so folders that are kept do not use it
        // up.
        if (removed.size() >= k_purge_limit) break;
        const std::string path = models_folder + "/" + name;
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            continue;
        }
        auto text = read_file_bytes(path + "/.ql-meta.json", 1 << 20, FollowLinks::No);
        if (!text) continue;
        auto meta = records::read_cached_model_meta(*text);
        if (!meta) continue;
        const std::string shown = lossy_utf8(name);
        if (shown != model_dir_name(meta->model_id, meta->model_version) &&
            shown != distinct_dir_name(meta->model_id, meta->model_version))
            continue;
        if (assigned.contains({meta->model_id, meta->model_version})) continue;
        // A pin holds an id without a version, so one pin keeps every version of that model.
        if (std::find(settings.pinned_models.begin(), settings.pinned_models.end(),
                      meta->model_id) != settings.pinned_models.end())
            continue;
        const TreeFacts facts = tree_facts(folder.get(), name, st);
        const std::int64_t newest = facts.newest_ns.value_or(0);
        // A time ahead of the clock gives no usable age, so the folder stays.
        if (newest > now_ns) continue;
        if (!(static_cast<long double>(now_ns - newest) > grace_ns)) continue;
        if (!remove_model_folder(path)) continue;
        removed.push_back({model_key(meta->model_id, meta->model_version), facts.bytes});
    }

    for (const auto& entry : removed) {
        diag::info(k_runloop_target,
                   "purged stale model cache " + entry.key + " (" +
                       one_decimal(static_cast<double>(entry.bytes) / 1'000'000.0) + " MB)");
        if (record_purge) record_purge(entry);
    }
    return removed;
}

}  // namespace quil::lifecycle
