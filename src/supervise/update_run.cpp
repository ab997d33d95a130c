/*
 * Carries out one run of the updater: it reads the public update record, decides whether to check,
 * fetches the verified manifest, downloads the package and hands it to install_package. The stages
 * follow one another in run_update, and an early end writes its outcome into the record before
 * returning, except when a recent check makes the run needless. download_package writes the bytes
 * and hashes them in one pass, and its file reaches the installer only when size and digest agree
 * with the manifest. The record on disk is the state shared between runs.
 */
#include "supervise/update_run.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd_write.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "config/work_folders.hpp"
#include "registry/model_download.hpp"
#include "supervise/update_store.hpp"

namespace quil::supervise {

using records::UpdateInfo;

// Makes a plain file name from the last part of an address. Dropping every other character, "/"
// included, keeps the name inside the updates folder: "a%20b.deb" becomes "a20b.deb", and a last
// part with nothing usable becomes "package".
std::string package_file_name(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    std::string name;
    for (char c : last) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_') {
            name.push_back(c);
        }
    }
    return name.empty() ? "package" : name;
}

namespace {

constexpr std::string_view k_size_mismatch =
    "downloaded package size does not match the manifest \xe2\x80\x94 refusing to install";
constexpr std::string_view k_digest_mismatch =
    "downloaded package digest mismatch \xe2\x80\x94 refusing to install";

// Lower-case digits, high half first: the byte 0xaf gives "af". The digest comparison relies on
// the lower case.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(k_digits[bytes[i] >> 4]);
        out.push_back(k_digits[bytes[i] & 15]);
    }
    return out;
}

// Removes the regular files a past run left, but for the installer's log; nothing else is
// touched, and no link is followed.
void clear_updates_folder(int folder) {
    // Clearing is best effort: when the folder cannot be listed, a leftover of the same name still
    // makes the exclusive create in download_package fail.
    const auto names = list_folder(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        // Kept because the record's failure text points people to this log.
        if (name == k_install_log) continue;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// Streams the package into a new file of the root-only updates folder, hashing as it comes, so
// the bytes checked are exactly the bytes the installer is given.
VoidResult download_package(const registry::HttpClients& clients, const records::Artifact& artifact,
                            const PrivateFolder& folder, const std::string& file_name,
                            std::uint64_t unsized_cap) {
    if (!starts_with(lowered(artifact.url), "https://")) {
        return fail(format_error("the package address is not https: {}", artifact.url));
    }
    const std::string& folder_path = folder.path;
    // Must come before the create, since O_EXCL would fail on a file of the same name left by an
    // earlier run.
    clear_updates_folder(folder.fd.get());
    // O_EXCL makes sure that the file is new, so no earlier bytes or open handles are attached to
    // it, and O_NOFOLLOW refuses a link in its place.
    UniqueFd file(::openat(folder.fd.get(), file_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) {
        return fail(Error::from_errno().context("cannot create " + join_path(folder_path, file_name)));
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        return fail(error_from_static("cannot start a SHA-256 digest"));
    }
    std::uint64_t received = 0;
    // The sink can only say whether to go on; these variables carry the reason for a stop out to
    // the checks after send.
    long refused_status = 0;
    bool too_long = false;
    bool past_cap = false;
    bool write_failed = false;
    int write_errno = 0;
    registry::HttpRequest request;
    request.url = artifact.url;
    request.time_limit = k_package_download_limit;
    // Called for the pieces of the body as they arrive, so a package need not fit in memory. Its
    // tests come before the hash and the write, so refused bytes reach neither.
    request.body_sink = [&](const registry::HttpResponse& head, std::string_view chunk) {
        if (head.status < 200 || head.status > 299) {
            refused_status = head.status;
            return false;
        }
        received += chunk.size();
        // With a stated size of 1000, 900 bytes received and a chunk of 200 to come, the total of
        // 1100 stops the transfer with 900 bytes on disk.
        if (artifact.size && received > *artifact.size) {
            too_long = true;
            return false;
        }
        // Without a stated size the cap is what keeps an endless answer from filling the disk.
        if (!artifact.size && received > unsized_cap) {
            past_cap = true;
            return false;
        }
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        auto wrote = write_all(file.get(), chunk);
        if (!wrote) {
            write_failed = true;
            // The error object ends with this call of the sink, so its number is saved for the
            // message built later.
            write_errno = wrote.error().os_error();
            return false;
        }
        return true;
    };
    auto response = registry::client_for_address(clients, artifact.url).send(request);
    // The sink's own reasons are looked at before the response, because a transfer that was
    // stopped on purpose may come back as a general error that hides them.
    if (too_long) return fail(error_from_string(std::string(k_size_mismatch)));
    if (past_cap) {
        return fail(format_error("the manifest gives no size and the package is larger than {} "
                                 "bytes \xe2\x80\x94 refusing to install",
                                 unsized_cap));
    }
    if (write_failed) {
        return fail(Error::from_os(write_errno).context("cannot write " + join_path(folder_path, file_name)));
    }
    if (refused_status != 0) {
        return fail(format_error("HTTP status {} for {}", refused_status, artifact.url));
    }
    QUIL_TRY(registry::HttpResponse answer, std::move(response));
    // Covers an answer without a body, for which the sink may not have been called.
    if (answer.status < 200 || answer.status > 299) {
        return fail(format_error("HTTP status {} for {}", answer.status, artifact.url));
    }
    // Catches a package that ended early; the sink can see only one that is too long.
    if (artifact.size && received != *artifact.size) {
        return fail(error_from_string(std::string(k_size_mismatch)));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
    // Surrounding blanks and upper-case hex in the manifest are tolerated. A digest left empty
    // cannot match, since the computed one has 64 characters.
    const std::string expected(trim_text(artifact.sha256));
    if (lowered(expected) != hex_of(digest, digest_size)) {
        return fail(error_from_string(std::string(k_digest_mismatch)));
    }
    // Makes the kernel report write errors it had put off, and puts the package on disk before the
    // installer is started.
    if (::fsync(file.get()) != 0) {
        return fail(Error::from_errno().context("cannot write " + join_path(folder_path, file_name)));
    }
    return {};
}

}  // namespace

// Gives a line for people when the run ends well, an error otherwise. `force` skips the wait
// between checks and looks for updates even when they are off, but it does not permit an install,
// replace a missing key or interrupt an installation that is under way.
Result<std::string> run_update(const registry::HttpClients& clients, const UpdateSettings& settings,
                               const Paths& paths, std::string_view device_id, bool force,
                               const UpdateRunEnv& env) {
    const std::string& pub = paths.public_dir;
    const Clock& clock = env.install.clock;
    const auto& accounts = env.install.accounts;
    const std::string v(k_version);
    // Reads the record afresh, edits it and writes it back, so fields that an edit does not name
    // keep their values, including those written earlier in this run.
    auto change = [&](auto&& edit) {
        UpdateInfo info = records::read_update_state(pub);
        edit(info);
        replace_update_record(pub, info, accounts);
    };

    // Comes before the read below, so that the record judged there is the one this call leaves.
    record_installed_version(pub, std::nullopt, clock, accounts);

    UpdateInfo now_record = records::read_update_state(pub);
    if (now_record.outcome == "installing") {
        const std::string name = now_record.latest.value_or("an update");
        const auto age = now_record.installing_since
                             ? seconds_since(*now_record.installing_since, clock)
                             : std::nullopt;
        // 1800 seconds is half an hour. At 1799 the installation is still left alone; from 1800 on
        // it is recorded as failed, and this same run goes on to check again.
        if (age && *age >= 1800) {
            const std::string log = join_path(updates_folder(paths), k_install_log);
            change([&](UpdateInfo& info) {
                info.outcome = "failed";
                info.installing_since.reset();
                info.detail =
                    fmt::format("{} did not install (the installer's log is {})", name, log);
            });
        } else {
            // The outcome stays "installing", so a later run comes back to this test.
            change([&](UpdateInfo& info) { info.checked_at = now_rfc3339(clock); });
            return fmt::format("{} is being installed", name);
        }
    }

    // A build without an update key takes its updates from the package manager: nothing to check
    // or install, forced or not, and the updater's job ends well.
    if (!has_update_key(env.update_key)) {
        change([&](UpdateInfo& info) {
            info.auto_update = false;
            info.current = v;
            info.checked_at = now_rfc3339(clock);
            info.outcome = "disabled";
            // The check's own words, as a sentence.
            info.detail = std::string(k_no_update_key_text);
            // Relies on the text beginning with "t": whatever letter stands first is overwritten.
            info.detail.front() = 'T';
        });
        return std::string(k_no_update_key_text);
    }

    // An unset auto_update counts as off. A pinned version permits the install by itself, even
    // when auto_update is false.
    const bool install_allowed = settings.auto_update == true || settings.pinned_version.has_value();
    if (!install_allowed && !force) {
        change([&](UpdateInfo& info) {
            info.auto_update = false;
            info.current = v;
            info.checked_at = now_rfc3339(clock);
            info.outcome = "disabled";
            info.detail = "Automatic updates are off";
        });
        return std::string("automatic updates are disabled by configuration");
    }

    // Read again because the record may have changed above. The outcomes "failed" and "available"
    // are not in the list, so after them the next run checks at once.
    if (!force) {
        const UpdateInfo info = records::read_update_state(pub);
        if ((info.outcome == "disabled" || info.outcome == "not_eligible" ||
             info.outcome == "up_to_date") &&
            info.checked_at) {
            const auto age = seconds_since(*info.checked_at, clock);
            // 72000 seconds is 20 hours, so a daily run that comes 23 hours after the last check
            // still goes ahead. An age that cannot be told does not hold the check back.
            if (age && *age < 72000) return std::string("checked less than a day ago; nothing to do");
        }
    }

    const std::string address = manifest_address(settings);
    auto checked = fetch_verified_manifest(registry::client_for_address(clients, address), settings,
                                           device_id, env.update_key);
    // The fields common to every finished check. It is called first inside the edits below, so
    // that they can override what it sets.
    auto checked_now = [&](UpdateInfo& info) {
        info.auto_update = settings.auto_update;
        info.current = v;
        info.checked_at = now_rfc3339(clock);
    };
    // The record gets a shortened text for people, at most 160 characters of the chain, while the
    // caller gets the whole error.
    if (!checked) {
        Error e = std::move(checked).error();
        change([&](UpdateInfo& info) {
            checked_now(info);
            info.outcome = "failed";
            info.detail = "The update check failed: " + first_characters(e.chain_text(), 160);
        });
        return fail(std::move(e));
    }
    const UpdateCheck& check = *checked;
    switch (check.kind) {
        case UpdateCheck::Kind::NotEligible:
            change([&](UpdateInfo& info) {
                checked_now(info);
                info.outcome = "not_eligible";
                info.detail = fmt::format("{} is out; this machine gets it later ({})",
                                          check.version, check.reason);
                info.latest = check.version;
            });
            return fmt::format("{} exists but this device is not eligible: {}", check.version,
                               check.reason);
        case UpdateCheck::Kind::UpToDate:
            change([&](UpdateInfo& info) {
                checked_now(info);
                info.outcome = "up_to_date";
                info.detail = fmt::format("Up to date ({})", v);
                // Clears a version noted by an earlier run, which would otherwise still look like
                // an update to come.
                info.latest.reset();
            });
            return std::string("no update to apply");
        case UpdateCheck::Kind::Available:
            break;
    }
    // Reached only by a forced run, since an unforced one ended above when installing is not
    // allowed.
    if (!install_allowed) {
        change([&](UpdateInfo& info) {
            checked_now(info);
            // Overrides the value from checked_now, which may be unset, with a plain false.
            info.auto_update = false;
            info.outcome = "available";
            info.detail = fmt::format("{} is available. Turn on automatic updates to install it.",
                                      check.version);
            info.latest = check.version;
        });
        return fmt::format("{} is available; automatic updates are off", check.version);
    }
    // Notes the check before the download, which may take long; the outcome stays as it was until
    // the download fails or install_package takes over.
    change(checked_now);

    // apt-get takes a file for a package only by its extension.
    std::string file_name = package_file_name(check.artifact.url);
    // An address ending in "tool_1.2.deb?x=1" was reduced to "tool_1.2.debx1" and becomes
    // "tool_1.2.debx1.deb" here.
    if (!file_name.ends_with(".deb")) file_name += ".deb";
    auto folder = open_updates_folder(paths, accounts);
    // Folds a folder that could not be opened and a failed download into one result, so that both
    // are recorded by the same block.
    auto fetched = [&]() -> VoidResult {
        if (!folder) return fail(std::move(folder).error());
        return download_package(clients, check.artifact, *folder, file_name,
                                env.unsized_package_cap);
    }();
    if (!fetched) {
        Error e = std::move(fetched).error();
        // Removes a partial or refused package at once. Without a folder there is nothing to
        // remove, and `folder` still tests false after its error was moved out.
        if (folder) (void)::unlinkat(folder->fd.get(), file_name.c_str(), 0);
        change([&](UpdateInfo& info) {
            info.outcome = "failed";
            info.latest = check.version;
            info.detail = check.version + " could not be installed: " +
                          first_characters(e.chain_text(), 160);
        });
        return fail(std::move(e));
    }
    // From here the outcome is install_package's, whose result is returned unchanged. The package
    // is not removed here; the next download clears the folder.
    return install_package(paths, check.version, join_path(folder->path, file_name), true,
                           env.install);
}

}  // namespace quil::supervise
