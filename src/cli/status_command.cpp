/*
 * Prints the service's status from the files it leaves on disk, as JSON or as labelled rows.
 * print_status tries the full record in the state folder first and falls back to the public one,
 * so a caller who cannot read the first still gets a shorter view. Both views are built from row,
 * serving_word and closing_rows, which keep their layout alike. The text views end with a warning
 * row when a disk is full.
 */
#include "cli/status_command.hpp"

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "guard/texts.hpp"
#include "trace/disk_space.hpp"

namespace quil::cli {
namespace {

// A status file is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t k_status_cap = 16 << 20;

// Any failed read, whether the file is absent, barred to this user or over the cap, becomes an
// empty result. The reason is dropped because the caller only needs to know whether to try
// elsewhere.
std::optional<std::string> read_status_text(const std::string& folder) {
    auto text = read_file_bytes(join_path(folder, k_status_file), k_status_cap);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Labels are padded to 15 characters after two blanks, so values start in the same column:
// "device" is followed by nine blanks. A longer label would push its value to the right.
void row(std::string& out, std::string_view label, std::string_view value) {
    out += fmt::format("  {:<15}{}\n", label, value);
}

// A pause without a recorded reason reads "paused (-)".
std::string serving_word(bool serving, const std::optional<std::string>& reason) {
    if (serving) return "serving";
    return fmt::format("paused ({})", reason.value_or("-"));
}

// The rows that end both views.
template <class S>
void closing_rows(std::string& out, const S& s) {
    // Empty texts and an absent error leave their row out; the update time is shown in every case,
    // so a reader can judge how old the rest is.
    if (!s.activity.empty()) row(out, "now", s.activity);
    if (!s.hint.empty()) row(out, "what to do", s.hint);
    if (s.last_error) row(out, "last error", *s.last_error);
    row(out, "updated", s.updated_at);
}

}  // namespace

// A file that cannot be read and one that cannot be parsed look the same to the caller: no status.
std::optional<records::PublicStatus> read_status_json(const std::string& folder) {
    const auto text = read_status_text(folder);
    if (!text) return std::nullopt;
    auto status = records::read_public_status(*text);
    if (!status) return std::nullopt;
    return std::move(*status);
}

std::string full_status_rows(const records::Status& s) {
    std::string out = fmt::format("Quillon Dudo {}  —  {}\n", s.version, s.state);
    row(out, "device", s.device_id);
    row(out, "environment", fmt::format("{} ({})", s.environment, s.registry));
    row(out, "level",
        s.sealed_delivery ? "sealed" : "standard (registry did not accept the device key)");
    std::string accelerator = fmt::format("{} [{}]", s.accelerator, s.runtime_variant);
    if (s.accelerator_device) accelerator += "  " + *s.accelerator_device;
    row(out, "accelerator", accelerator);
    std::string gpu = s.gpu_compute.backend;
    // The backend "none" stands alone; device and memory are added only for a real backend, as in
    // "NAME  DEVICE (8192 MiB)".
    if (gpu != "none") {
        gpu += fmt::format("  {} ({} MiB)", s.gpu_compute.device, s.gpu_compute.vram_mb);
    }
    row(out, "gguf gpu", gpu);
    row(out, "device key", fmt::format("{} ({})", s.key_id, s.key_storage));
    // The two flags are printed by fmt as "true" or "false".
    row(out, "transport",
        fmt::format("pinned TLS ({} anchors, {} violations), sealed tasks: {}, session in "
                    "header: {}",
                    s.pinned_tls_anchors, s.pin_violations, s.sealed_delivery,
                    s.session_in_header));
    row(out, "policy",
        fmt::format("{} — {}", s.resource_policy, serving_word(s.serving, s.pause_reason)));
    if (s.guard) {
        row(out, "guard", guard::format_load_line(*s.guard));
        row(out, "guard sources", s.guard->signals);
        // The owner's row appears only when at least one such line is set, so an unset one does
        // not show as a blank row.
        if (records::any_owner_line(s.guard->owner)) {
            row(out, "your lines", records::write_owner_lines(s.guard->owner));
        }
    }
    // One row per model, each with the same label; no models means no row. A missing accelerator
    // shows as "-", and a failure is added in brackets at the end.
    for (const records::ModelStatus& m : s.models) {
        std::string text = fmt::format("{}@{} [{}] {} on {}", m.model_id, m.model_version,
                                       m.task_type, m.status, m.accelerator.value_or("-"));
        if (m.failure) text += fmt::format(" ({})", *m.failure);
        row(out, "model", text);
    }
    row(out, "tasks",
        fmt::format("{} ok, {} failed, {} sealed, {} unopenable", s.tasks_completed,
                    s.tasks_failed, s.tasks_sealed, s.sealed_open_failures));
    closing_rows(out, s);
    return out;
}

std::string public_status_rows(const records::PublicStatus& s) {
    std::string out =
        fmt::format("Quillon Dudo {}  —  {}  (public view; run as administrator for the full "
                    "status)\n",
                    s.version, s.state);
    row(out, "device", s.device_id);
    row(out, "environment", s.environment);
    std::string gpu = s.gpu_backend;
    // The public record may name a backend without a device, so both are checked before the
    // separator is added.
    if (gpu != "none" && !s.gpu_device.empty()) gpu += "  " + s.gpu_device;
    row(out, "gguf gpu", gpu);
    row(out, "policy", serving_word(s.serving, s.pause_reason));
    if (s.guard) row(out, "guard", guard::format_load_line(*s.guard));
    for (const records::PublicModel& m : s.models) {
        row(out, "model",
            fmt::format("{} {} on {}", m.model_id, m.status, m.accelerator.value_or("-")));
    }
    row(out, "tasks", fmt::format("{} ok, {} failed", s.tasks_completed, s.tasks_failed));
    closing_rows(out, s);
    return out;
}

namespace {

// On a full data disk the service can write neither its status nor its beat, so what the files
// say is from before it filled: said beside them, from the disk itself.
std::string disk_row(const Paths& paths) {
    // The state folder is looked at first and only the first full one is reported, which avoids
    // two rows when both lie on the same disk. A folder whose free space cannot be read is passed
    // over. With no full disk the result is empty and adds nothing to the rows.
    for (const std::string& folder : {paths.state_dir, paths.public_dir}) {
        const auto free = free_bytes(folder);
        if (free && *free < k_disk_full_below) {
            std::string out;
            row(out, "disk",
                fmt::format("full ({} free in {}): the service cannot write its files, so this "
                            "status is from before the disk filled",
                            free_space_text(*free), folder));
            return out;
        }
    }
    return {};
}

}  // namespace

VoidResult print_status(bool json, Output& out, const Paths& paths) {
    // A full record that is missing or does not parse is not an error here: control drops through
    // to the public one without a message.
    if (const auto text = read_status_text(paths.state_dir)) {
        if (auto status = records::read_status(*text)) {
            // The disk row belongs to the text view alone; the JSON form is the record and a line
            // end, so programs can parse it.
            out.write(json ? records::write_status(*status) + "\n"
                           : full_status_rows(*status) + disk_row(paths));
            return {};
        }
    }
    const auto status = read_status_json(paths.public_dir);
    // Reached only when neither folder gave a usable record. Nothing has been written by then, so
    // the error is the command's whole answer.
    if (!status) {
        return fail(error_from_static(
            "no status yet — is the service running? (quillon-edge service status; run as "
            "administrator for the full view)"));
    }
    out.write(json ? records::write_public_status(*status) + "\n"
                   : public_status_rows(*status) + disk_row(paths));
    return {};
}

}  // namespace quil::cli
