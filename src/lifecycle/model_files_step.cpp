#include "lifecycle/model_files_step.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/work_folders.hpp"
#include "engine/core/model_files.hpp"
#include "registry/model_download.hpp"
#include "trace/disk_space.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

namespace fs = std::filesystem;

std::string model_key(std::string_view model_id, std::string_view model_version) {
    return std::string(model_id) + "@" + std::string(model_version);
}

std::string model_dir_name(std::string_view model_id, std::string_view model_version) {
    const std::string key = model_key(model_id, model_version);
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '@' || c == '_';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" per character outside ASCII: skip its continuation bytes.
        out += '_';
        ++i;
        while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

std::string distinct_dir_name(std::string_view model_id, std::string_view model_version) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char c : model_key(model_id, model_version)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return model_dir_name(model_id, model_version) + "~" + digits;
}

std::string model_folder_for(const std::string& models_folder, std::string_view model_id,
                             std::string_view model_version) {
    const std::string plain = models_folder + "/" + model_dir_name(model_id, model_version);
    const std::string distinct = models_folder + "/" + distinct_dir_name(model_id, model_version);
    struct stat st {};
    if (::lstat(distinct.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return distinct;
    auto text = read_file_bytes(plain + "/.ql-meta.json", 1 << 20, FollowLinks::No);
    if (!text) return plain;
    auto meta = records::read_cached_model_meta(*text);
    if (!meta) return plain;
    if (meta->model_id == model_id && meta->model_version == model_version) return plain;
    return distinct;
}

VoidResult remove_model_folder(const std::string& folder) {
    // A model's files lie a few folders down at most.
    constexpr unsigned k_max_depth = 64;
    const auto [models, name] = split_path(folder);
    const UniqueFd models_folder(::open(models.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!models_folder.ok()) return fail(Error::from_errno());
    return remove_tree_at(models_folder.get(), name, k_max_depth);
}

std::string_view file_error_word(FileErrorKind kind) {
    switch (kind) {
        case FileErrorKind::Md5Mismatch:
            return "md5_mismatch";
        case FileErrorKind::FilesMissing:
            return "files_missing";
        case FileErrorKind::Network:
            return "network";
        case FileErrorKind::PathTraversal:
            return "path_traversal";
    }
    return "network";
}

namespace {

// Replaces the meta file through a temporary sibling, so a crash mid-write never leaves a torn
// note that the purge would then misread, and a planted link or second name is replaced rather
// than written through. Failures are ignored: the files are intact whether or not the note of it
// was written.
void write_meta_file(const std::string& folder, const records::CachedModelMeta& meta) {
    (void)write_file_atomically(folder + "/.ql-meta.json", records::write_cached_model_meta(meta),
                                FileAccess::Public);
}

}  // namespace

tl::expected<records::CachedModelMeta, FileError> check_model_files(
    const records::SlmConfig& model, const FilesStepContext& context) {
    if (model.required_files.empty()) {
        return tl::make_unexpected(FileError{FileErrorKind::FilesMissing,
                                             "recipe " + model.model_id + " has no requiredFiles"});
    }
    const std::string folder =
        model_folder_for(context.models_folder, model.model_id, model.model_version);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) {
        // The files go into the model's own folder, never through a link to somewhere else.
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
        } else if (S_ISLNK(st.st_mode)) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        } else if (!S_ISDIR(st.st_mode)) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
    }
    if (ec) {
        // Nothing was fetched: calling it a network failure would send the operator looking
        // at the wrong thing.
        return tl::make_unexpected(
            FileError{FileErrorKind::FilesMissing, "cannot create cache dir: " + ec.message()});
    }
    for (const auto& file : model.required_files) {
        auto checked = engine::check_model_file_name(folder, file.name);
        if (!checked)
            return tl::make_unexpected(
                FileError{FileErrorKind::PathTraversal, checked.error().chain_text()});
        const std::string path = checked->native();
        if (fs::exists(path, ec) && models::run_model_file_work(path, file)) continue;
        registry::ModelDownloadContext download{context.clients, context.progress, context.hub};
        // A resumed transfer may have spliced two versions of the file (a server that names no
        // version cannot say whether it changed): it earns one whole fetch before the file
        // counts as wrong.
        bool whole = false;
        while (true) {
            auto fetched =
                registry::download_model_file(download, model, file, path, context.stop);
            context.progress.set_label("");  // nothing is being fetched any more
            if (!fetched) {
                // The part file stays for the next attempt to continue; the files already
                // whole are not touched.
                (void)disk_full_notice().write_failed(split_path(path).folder, file.name,
                                                      fetched.error());
                return tl::make_unexpected(
                    FileError{FileErrorKind::Network, fetched.error().chain_text()});
            }
            if (models::run_model_file_work(path, file)) break;
            ::unlink(path.c_str());
            if (!fetched->resumed || whole) {
                return tl::make_unexpected(
                    FileError{FileErrorKind::Md5Mismatch, model.model_id + "/" + file.name});
            }
            whole = true;
            trace_line("model " + model_key(model.model_id, model.model_version) + ": files: " +
                       file.name + " does not match its digest after a resumed download; "
                       "fetching it again from the start");
        }
    }
    records::CachedModelMeta meta;
    meta.model_id = model.model_id;
    meta.model_version = model.model_version;
    meta.task_type = model.task_type;
    meta.inference_framework = model.inference_framework;
    meta.inference_kind = model.inference_kind;
    meta.quantized = model.quantized;
    meta.size_bytes = model.size_bytes;
    for (const auto& file : model.required_files)
        meta.files.push_back({file.name, file.md5});
    meta.verified_at = rfc3339_utc_text(context.clock.system_now());
    write_meta_file(folder, meta);
    return meta;
}

void report_file_progress(const std::string& key, const models::DownloadProgress& progress,
                          std::stop_token stop, const Clock& clock) {
    const auto start = clock.steady_now();
    for (auto next = start + std::chrono::seconds(10);; next += std::chrono::seconds(10)) {
        if (clock.wait_until(next, stop)) return;
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start).count();
        const std::string name = progress.label();
        if (!name.empty()) {
            trace_line("model " + key + ": files: fetching, " +
                       std::to_string(progress.downloaded.load() / 1'048'576) + " of " +
                       std::to_string(progress.total.load() / 1'048'576) + " MB after " +
                       std::to_string(secs) + " s");
        } else {
            trace_line("model " + key + ": files: still checking after " + std::to_string(secs) +
                       " s");
        }
    }
}

}  // namespace quil::lifecycle
