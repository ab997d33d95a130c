/*
 * Ties each start-up step's key to its word and its reason sentence through one table.
 * step_failure writes the reason into an error as text and failure_key_of finds the key again by
 * comparing that text, so the two directions agree only while both use this table.
 */
#include "service/startup_results.hpp"

#include <array>
#include <string>

namespace quil {
namespace {

struct KeyText {
    FailureKey key;
    std::string_view word;
    std::string_view reason;
};

// The reasons double as identifiers: changing one here also means changing it wherever a lower
// layer adds the same text itself. They must stay distinct, or the earlier row would win.
constexpr std::array<KeyText, 10> k_keys = {{
    {FailureKey::Settings, "settings", "its settings could not be read"},
    {FailureKey::Folders, "folders", "its folders could not be prepared"},
    {FailureKey::DeviceKey, "device_key", "the device key could not be loaded or created"},
    {FailureKey::Identity, "identity", "the device identity could not be loaded or created"},
    {FailureKey::Account, "account", "it could not switch to its own service account"},
    {FailureKey::WorkDir, "work_dir", "its work folder could not be prepared"},
    {FailureKey::OsVersion, "os_version",
     "this computer does not meet the minimum system requirements"},
    {FailureKey::InferenceTest, "inference_test",
     "the inference test did not pass on any processor"},
    {FailureKey::Runtime, "runtime", "the inference runtime could not be loaded"},
    {FailureKey::Network, "network", "its network connection could not be set up"},
}};

const KeyText& entry(FailureKey key) {
    for (const auto& k : k_keys) {
        if (k.key == key) return k;
    }
    // A key without a row would read as the settings row, so a new enumerator needs a row too.
    return k_keys[0];
}

}  // namespace

std::string_view failure_key_word(FailureKey key) {
    return entry(key).word;
}

std::string_view failure_reason(FailureKey key) {
    return entry(key).reason;
}

Error step_failure(FailureKey key, Error cause) {
    return std::move(cause).context(std::string(failure_reason(key)));
}

std::optional<FailureKey> failure_key_of(const Error& error) {
    for (const auto& message : error.chain()) {
        for (const auto& k : k_keys) {
            // The whole message must equal the reason; a longer message that merely contains it
            // does not count.
            if (message == k.reason) return k.key;
        }
    }
    return std::nullopt;
}

}  // namespace quil
