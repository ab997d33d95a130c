// The commands the program's entry carries out itself: reset, keys show, keys rotate,
// uninstall-cleanup, repair-folders and the hand-over to the watchdog. Each prints its result
// through `print` and returns success or the error that the entry prints ("error: " and the chain,
// status 1).
//
// The parts of other subsystems that these commands call (resetting the runtime state, restarting
// the service, handing folders back, the watchdog's check) come in through EntryServices: the
// entry passes the service's and the supervisor's own.
//
// Thread-safety: run on the main thread, one command per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/keychain.hpp"

namespace quil::sealing {

struct HandedBack {
    std::uint64_t handed_back = 0;
    std::uint64_t left = 0;
};

struct EntryServices {
    // Removes the runtime state files and gives the names of those it removed, in order.
    std::function<std::vector<std::string>(const Paths&)> reset_runtime_state;
    std::function<VoidResult()> restart_service;
    // Hands back to the service account what an administrator's run left in the state and models
    // folders.
    std::function<HandedBack(const Paths&)> hand_back_folders;
    std::function<VoidResult(const Paths&)> watchdog_check;
};

struct EntryEnv {
    const Paths& paths;
    // Standard output, unbuffered, so lines printed before a failure stay before its error line.
    std::function<void(std::string_view)> print;
    EntryServices services;
    const platform::Accounts& accounts = platform::system_accounts();
    const Clock& clock = system_clock();
    // The keychain stand-in; none means the one in the protected folder of `paths`.
    const platform::Keychain* keychain = nullptr;
};

enum class KeysAction { Show, Rotate };

[[nodiscard]] VoidResult run_reset(bool restart, const EntryEnv& env);
[[nodiscard]] VoidResult run_keys(KeysAction action, const EntryEnv& env);
[[nodiscard]] VoidResult run_uninstall_cleanup(const EntryEnv& env);
[[nodiscard]] VoidResult run_repair_folders(const EntryEnv& env);
[[nodiscard]] VoidResult run_watchdog(const EntryEnv& env);

// Whether uninstall-cleanup may remove this folder with everything in it: a real folder (not a
// link), not "/" nor directly under it nor directly in a tree of the system (/usr, /usr/local,
// /var, /etc and the like), and not holding (or being) one of the `keep` paths, such as the
// program's own folder or any account's home folder.
[[nodiscard]] bool removable_folder(const std::string& path, const std::vector<std::string>& keep);

}  // namespace quil::sealing
