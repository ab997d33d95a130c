/*
 * Converts the update record to and from JSON and keeps it on disk. Saving the automatic-update
 * choice reads the stored record, changes one member, turns it into text and hands that to the
 * storing step. Storing works on a temporary file that takes the target's name only after its
 * content has been flushed, so a reader finds either the old record or the new one. Reading falls
 * back to an empty record, and storing gives its caller no result.
 */
#include "records/update_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/work_folders.hpp"

namespace quil::records {
namespace {

// A few hundred bytes in practice; the bound keeps a huge file in its place from filling memory.
constexpr std::uint64_t k_update_file_limit = 1 << 20;

}  // namespace

using json::defaulted;
using json::field;

const json::Record<UpdateInfo>& json_record(json::Tag<UpdateInfo>) {
    static const json::Record<UpdateInfo> record(
        "Record", {
                      defaulted<&UpdateInfo::auto_update>("autoUpdate"),
                      defaulted<&UpdateInfo::checked_at>("checkedAt"),
                      defaulted<&UpdateInfo::outcome>("outcome"),
                      defaulted<&UpdateInfo::detail>("detail"),
                      defaulted<&UpdateInfo::current>("current"),
                      defaulted<&UpdateInfo::latest>("latest"),
                      defaulted<&UpdateInfo::installed_at>("installedAt"),
                      defaulted<&UpdateInfo::installing_since>("installingSince"),
                  });
    return record;
}

// An entry without `url` or `sha256` is refused; a missing `size` stays unset.
const json::Record<Artifact>& json_record(json::Tag<Artifact>) {
    static const json::Record<Artifact> record("Artifact", {
                                                               field<&Artifact::url>("url"),
                                                               field<&Artifact::sha256>("sha256"),
                                                               defaulted<&Artifact::size>("size"),
                                                           });
    return record;
}

// The repair runs over the finished JSON text, so it covers the texts of all members at once.
std::string write_update_record(const UpdateInfo& info) {
    return lossy_utf8(json::to_json_text(info, json::Layout::Pretty));
}

Result<UpdateInfo> read_update_record(std::string_view text) {
    return json::read_json<UpdateInfo>(text);
}

UpdateInfo read_update_state(const std::string& public_folder) {
    auto bytes = read_file_bytes(public_folder + "/" + std::string(k_update_file),
                                 k_update_file_limit, FollowLinks::No);
    if (!bytes) return {};
    auto info = read_update_record(*bytes);
    if (!info) return {};
    return std::move(*info);
}

namespace {

// A signal can interrupt fsync, which is no failure of the disk, so EINTR tries again; any other
// error gives up.
bool flush_to_device(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

void store_update_record(const std::string& public_folder, std::string_view bytes,
                         const platform::Accounts& accounts) {
    const std::string target = public_folder + "/" + std::string(k_update_file);
    // A name of this writer's own: two processes storing at once never share or remove each
    // other's temporary file, and the later rename wins.
    const std::string temporary = unique_temporary_sibling(target);
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return;
    // The mode passed to open is reduced by the process's umask; fchmod sets 0644 regardless. With
    // a umask of 077 the file would otherwise end up 0600 and be unreadable to other users.
    if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), bytes) ||
        !flush_to_device(fd.get())) {
        (void)::unlink(temporary.c_str());
        return;
    }
    // A file created as root belongs to root, so it is given the folder's owner and group. This
    // comes before the rename, so the target name never shows the new file with the wrong owner
    // for a moment. The result is ignored: a failed change of owner does not stop the update.
    if (accounts.running_as_admin()) {
        struct stat folder {};
        if (::stat(public_folder.c_str(), &folder) == 0 && folder.st_uid != 0) {
            (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
        }
    }
    fd.reset();
    // Rename replaces the target in one step within the same folder. If it fails, the temporary
    // file is removed and the old record stays.
    if (::rename(temporary.c_str(), target.c_str()) != 0) (void)::unlink(temporary.c_str());
}

void save_update_record(const std::string& public_folder, bool auto_update,
                        const platform::Accounts& accounts) {
    // If the stored record can't be read, this starts from an empty one, and the save then writes
    // defaults for the other members.
    UpdateInfo info = read_update_state(public_folder);
    info.auto_update = auto_update;
    store_update_record(public_folder, write_update_record(info), accounts);
}

Result<ArtifactMap> read_artifact(json::Reader& reader) {
    return json::read_next<ArtifactMap>(reader);
}

}  // namespace quil::records
