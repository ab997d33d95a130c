// Generic-password items found by service and account: the system's protected item store.
//
// On this platform the store is a stand-in of our own: a folder of item files in the protected
// folder, owned by root with mode 0700, each item a file of mode 0600 holding the item's data.
// A process that cannot open the folder (every process but root's, normally) cannot open the
// store, as a process without rights cannot open the system keychain.
//
// Thread-safety: implementations hold no mutable state; concurrent writers of the same item each
// replace it whole (the last one wins).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/accounts.hpp"
#include "platform/locked_memory.hpp"

namespace quil::platform {

// A refusal by the store: a status number and its text.
struct KeychainFailure {
    int status = 0;
    std::string message;
};

template <class T>
using KeychainResult = tl::expected<T, KeychainFailure>;

class Keychain {
  public:
    virtual ~Keychain() = default;
    // Whether the store can be opened at all.
    [[nodiscard]] virtual KeychainResult<void> open() const = 0;
    // The item's data, or none when there is no such item.
    [[nodiscard]] virtual KeychainResult<std::optional<LockedBuffer>> find(
        std::string_view service, std::string_view account) const = 0;
    // Adds an item; refused when one exists.
    [[nodiscard]] virtual KeychainResult<void> add(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const unsigned char> data) const = 0;
    // Replaces an existing item's data; refused when there is none.
    [[nodiscard]] virtual KeychainResult<void> update(
        std::string_view service, std::string_view account,
        std::span<const unsigned char> data) const = 0;
    // Deletes the item; false when there was none.
    [[nodiscard]] virtual KeychainResult<bool> remove(std::string_view service,
                                                      std::string_view account) const = 0;
};

// The item store in `folder` (the protected folder's "keychain"). Root makes the folder, not its
// parents, when it adds the first item; until then root sees an empty store. The folder is trusted
// only while it is a real folder, owned by root (or by the calling user), with mode 0700.
[[nodiscard]] std::unique_ptr<Keychain> file_keychain(std::string folder,
                                                      const Accounts& accounts = system_accounts());

// The file name an item is kept under: service and account with every byte outside
// [A-Za-z0-9._-] written as %XX, joined by "+". A leading "." is escaped too.
[[nodiscard]] std::string keychain_item_name(std::string_view service, std::string_view account);

}  // namespace quil::platform
