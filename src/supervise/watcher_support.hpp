// What the watcher (the `watchdog` command) needs beyond the files it shares with the service
// (supervise/watcher_files.hpp, the beat reader in supervise/liveness_thread.hpp): small readers,
// and working inside its own folders without ever following a planted link.
//
// Thread-safety: every function is safe from any thread; a FolderHandle belongs to one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/accounts.hpp"
#include "platform/child_process.hpp"
#include "supervise/liveness_thread.hpp"
#include "supervise/watcher_files.hpp"

namespace quil::supervise {

// At most `cap` bytes read from the open file's position on; a read error keeps what was read.
[[nodiscard]] std::string read_up_to(int fd, std::uint64_t cap);

// An unsigned 32-bit number: trimmed, an optional "+", then decimal digits; "" gives 0.
[[nodiscard]] std::optional<std::uint32_t> parse_u32_text(std::string_view text);

// A folder opened once, without following a link in its last component, and worked on only
// through that handle: nothing created, read, replaced or removed through it can be redirected
// by a link planted inside. New files are created exclusively.
class FolderHandle {
  public:
    // Fails with the system's error ("Too many levels of symbolic links" for a link).
    [[nodiscard]] static Result<FolderHandle> open(const std::string& path);

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] std::string child(std::string_view name) const;

    // Whether an entry of that name exists (a link counts as itself).
    [[nodiscard]] bool exists(std::string_view name) const;
    // The entry's own modification time (a link not followed).
    [[nodiscard]] std::optional<Clock::SystemTime> modified(std::string_view name) const;
    // Creates an empty file (mode 0644 unless given); true when made or already a plain file.
    bool touch(std::string_view name, mode_t mode = 0644) const;
    // Creates a new file with the bytes (fails when the name exists), its mode set explicitly,
    // written whole through a temporary file of its own or not at all.
    [[nodiscard]] VoidResult create_new(std::string_view name, std::string_view bytes,
                                        mode_t mode,
                                        NewFileOwner owner = NewFileOwner::Writer) const;
    // An open, newly created file for the caller to fill.
    [[nodiscard]] Result<UniqueFd> create_new_fd(std::string_view name, mode_t mode) const;
    // Replaces the file through a temporary file of its own (created exclusively) and a rename.
    [[nodiscard]] VoidResult replace(std::string_view name, std::string_view bytes, mode_t mode,
                                     NewFileOwner owner = NewFileOwner::Writer) const;
    // A small plain file's bytes (no link followed), none when it cannot be read.
    [[nodiscard]] std::optional<std::string> read_small(std::string_view name,
                                                        std::uint64_t cap = 65536) const;
    void remove(std::string_view name) const;
    // Removes a folder inside this one and everything under it, never following a link nor
    // entering another device; what cannot be removed is left.
    void remove_tree(std::string_view name) const;
    // The names of the readable entries ("." and ".." left out), decoded leniently.
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] bool is_folder(std::string_view name) const;

  private:
    FolderHandle(std::string path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::string m_path;
    UniqueFd m_fd;
};

}  // namespace quil::supervise
