// A keychain held in memory, with switches for the store's refusals and a count of duplicate
// items (the system keychain can hold several items for one service and account).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace quil::testing {

// Keeps items in a map from service and account to the bytes and a copy count, and runs the
// keychain calls against it. A test fills it with put, or lets the code under test add items, then
// looks at the map and the removal count. The failure switches stay on until the test resets them,
// so a set one fails each call that checks it.
class FakeKeychain final : public platform::Keychain {
  public:
    using Key = std::pair<std::string, std::string>;

    std::optional<platform::KeychainFailure> open_failure;
    std::optional<platform::KeychainFailure> find_failure;
    std::optional<platform::KeychainFailure> write_failure;
    // Items; the count says how many duplicates the store holds.
    std::map<Key, std::pair<std::vector<unsigned char>, int>> items;
    // Counts only removals that took a copy away; a call that finds nothing leaves it alone.
    mutable int removals = 0;

    // Replaces an item already under the same key. The copy count must be at least 1, since remove
    // erases an item only when the count reaches exactly 0.
    void put(std::string service, std::string account, std::string_view data, int copies = 1) {
        items[{std::move(service), std::move(account)}] = {
            std::vector<unsigned char>(data.begin(), data.end()), copies};
    }

    platform::KeychainResult<void> open() const override {
        if (open_failure) return tl::unexpected(*open_failure);
        return {};
    }
    platform::KeychainResult<std::optional<platform::LockedBuffer>> find(
        std::string_view service, std::string_view account) const override {
        // Checked before the find failure, so this one is reported when both are set. A missing
        // item is no failure: it comes back as a success holding an empty optional.
        if (open_failure) return tl::unexpected(*open_failure);
        if (find_failure) return tl::unexpected(*find_failure);
        const auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return std::optional<platform::LockedBuffer>();
        return std::optional(
            platform::LockedBuffer::copy_of(std::span<const unsigned char>(it->second.first)));
    }
    platform::KeychainResult<void> add(std::string_view service, std::string_view account,
                                       std::span<const unsigned char> data) const override {
        if (write_failure) return tl::unexpected(*write_failure);
        // The interface makes writes const, so the cast is needed to change the map; the fake
        // itself must not be declared const.
        auto& self = const_cast<FakeKeychain&>(*this);
        self.items[{std::string(service), std::string(account)}] = {
            std::vector<unsigned char>(data.begin(), data.end()), 1};
        return {};
    }
    platform::KeychainResult<void> update(std::string_view service, std::string_view account,
                                          std::span<const unsigned char> data) const override {
        // Same as add: a missing item is created, and an existing one ends with one copy.
        return add(service, account, data);
    }
    platform::KeychainResult<bool> remove(std::string_view service,
                                          std::string_view account) const override {
        if (open_failure) return tl::unexpected(*open_failure);
        auto& self = const_cast<FakeKeychain&>(*this);
        const auto it = self.items.find({std::string(service), std::string(account)});
        if (it == self.items.end()) return false;
        ++removals;
        // One call takes one copy. With copies at 3, three calls return true and the third erases
        // the item; a fourth returns false, so a caller must loop to clear them all.
        if (--it->second.second == 0) self.items.erase(it);
        return true;
    }
};

}  // namespace quil::testing
