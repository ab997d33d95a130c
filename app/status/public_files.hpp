// The daemon's public status.json and update.json as the app reads them.
//
// The app only reads these files. Every field is optional (absent keys take their defaults) and
// unknown keys are skipped, but a file is dropped as a whole, silently, when it is not valid UTF-8,
// not one JSON object, holds a value of the wrong type or a refused null anywhere, or names a
// known key twice: a half-trusted status would show the person things the service never said.
//
// Thread-safety: stateless; every call reads its file anew and returns a fresh record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "platform/environment.hpp"

namespace quil::app {

inline constexpr std::string_view k_status_file_name = "status.json";
inline constexpr std::string_view k_update_file_name = "update.json";
// The service writes a few kilobytes; anything far larger is not its file and is not read into
// memory at every refresh.
inline constexpr std::uint64_t k_public_file_limit = 4u << 20;

struct PublicModel {
    std::string modelId;
    std::string status;
    std::optional<std::string> accelerator;
    std::string taskType;
};

struct BlockedModel {
    std::string modelId;
    std::string until;
};

struct GuardLines {
    double cpuOthers = 0;
    double cpuTotal = 0;
    double gpuOthers = 0;
    double fan = 0;
    double memoryFree = 0;
    double gpuBusy = 0;
};

struct GuardInfo {
    std::string state;
    std::optional<std::string> reason;
    GuardLines lines;
};

// The lines the machine's owner set, each present only when set: the settings' own record.
using OwnerLines = ::quil::OwnerLines;

struct PublicStatus {
    std::string version;
    std::string state;
    std::string environment;
    std::string deviceId;
    bool serving = false;
    std::optional<std::string> pauseReason;
    bool sealedDelivery = false;
    std::string accelerator;
    std::string gpuBackend;
    std::string gpuDevice;
    std::vector<PublicModel> models;
    std::uint64_t tasksCompleted = 0;
    std::uint64_t tasksFailed = 0;
    std::optional<std::string> lastError;
    std::optional<std::string> lastRegisterAt;
    std::string updatedAt;
    std::string phase;
    std::string activity;
    std::string hint;
    std::string stopNote;
    std::vector<BlockedModel> blockedModels;
    std::vector<std::string> recent;
    std::string localApi;
    bool localApiAuth = false;
    std::optional<std::uint64_t> maxInputTokens;
    std::optional<std::uint64_t> tasksRunning;
    std::optional<std::uint64_t> taskSlots;
    std::optional<std::string> heat;
    std::optional<std::uint64_t> taskCap;
    std::optional<GuardInfo> guard;
    OwnerLines ownerLines;
};

struct UpdateInfo {
    std::optional<bool> autoUpdate;
    std::optional<std::string> checkedAt;
    std::string outcome;
    std::string detail;
    std::string current;
    std::optional<std::string> latest;
    std::optional<std::string> installedAt;
};

// The records from a file's bytes; none when the bytes are not a valid record.
[[nodiscard]] std::optional<PublicStatus> parse_public_status(std::string_view bytes);
[[nodiscard]] std::optional<UpdateInfo> parse_update_info(std::string_view bytes);

// The records from the files of a given public folder.
[[nodiscard]] std::optional<PublicStatus> load_public_status_in(const std::string& public_folder);
// The all-default record when update.json is missing or not valid.
[[nodiscard]] UpdateInfo read_update_info_in(const std::string& public_folder);

// The same from the app's public folder (QUIL_DATA_DIR/public, else the installed default).
[[nodiscard]] std::optional<PublicStatus> load_public_status(
    const platform::Environment& env = platform::process_environment());
[[nodiscard]] UpdateInfo read_update_info(
    const platform::Environment& env = platform::process_environment());

}  // namespace quil::app
