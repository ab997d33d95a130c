/*
 * Checks the merge of the four settings layers and the types that hold secrets in memory. The
 * merge tests fill layers with values that reveal their origin, merge them, and look at which
 * layer each key came from; with_settings_key lets one loop visit the keys by index even though
 * their types differ. The remaining tests cover copying a SecretText, moving a buffer into a
 * LockedSecret, and the fingerprint derived from an operator key.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>

#include "config/locked_secret.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "config/settings_sources.hpp"

namespace quil {
namespace {

// A value for `layer` that differs from every other layer's value of the same key type
// (booleans alternate, so neighbouring layers always differ).
template <class T>
T sample(std::size_t layer) {
    // The branches return different types, so they must be chosen with if constexpr: the branches
    // not taken are discarded for the given T, and an ordinary if would not compile.
    if constexpr (std::is_same_v<T, std::string>) {
        return "layer-" + std::to_string(layer);
    } else if constexpr (std::is_same_v<T, SecretText>) {
        return SecretText("secret-" + std::to_string(layer));
    } else if constexpr (std::is_same_v<T, bool>) {
        return layer % 2 == 0;
    } else if constexpr (std::is_same_v<T, double>) {
        // Gives 0.125, 0.25, 0.375 and 0.5 for layers 0 to 3. These are exact in binary, so the
        // test can compare them with ==.
        return 0.125 * static_cast<double>(layer + 1);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // Lower layers hold longer lists, so a joined list would be noticed.
        std::vector<std::string> v;
        // Layer 0 gets four entries and layer 3 gets one. The subtraction is unsigned, so a layer
        // above 4 would wrap round to a huge count.
        for (std::size_t i = 0; i < 4 - layer; ++i)
            v.push_back("m" + std::to_string(layer));
        return v;
    } else {
        // Integer keys get 40 to 43, which fit the narrowest integer key, the 16-bit port.
        return static_cast<T>(40 + layer);
    }
}

// Layers in precedence order: config.toml, environment, command, managed preferences.
SettingsSources sources_of(const std::array<Settings, 4>& layers) {
    // The array index is the rank of the layer. The merge test below relies on this when it takes
    // the highest set bit of a mask as the winner.
    SettingsSources s;
    s.file = layers[0];
    s.environment = layers[1];
    s.command = layers[2];
    s.managed = layers[3];
    return s;
}

// Tries each key with all 16 combinations of layers that set it. A key added to the table is
// covered without a change here, as long as sample can make a value of its type.
TEST(SettingsMerge, HighestLayerThatSetsAKeyWinsForEveryKey) {
    for (std::size_t key = 0; key < k_settings_key_count; ++key) {
        for (unsigned mask = 0; mask < 16; ++mask) {
            std::array<Settings, 4> layers;
            for (std::size_t layer = 0; layer < 4; ++layer) {
                // Bit n of the mask stands for layer n. Mask 5, for example, sets the key in the
                // file and in the command layer.
                if (!(mask & (1u << layer))) continue;
                with_settings_key(layers[layer], key, [&](auto& member) {
                    using T = typename std::decay_t<decltype(member)>::value_type;
                    member = sample<T>(layer);
                });
            }
            const Settings merged = merge_settings_sources(sources_of(layers));
            with_settings_key(merged, key, [&](const auto& member) {
                using T = typename std::decay_t<decltype(member)>::value_type;
                const std::string where =
                    std::string(k_settings_key_names[key]) + " mask " + std::to_string(mask);
                if (mask == 0) {
                    EXPECT_FALSE(member.has_value()) << where;
                    return;
                }
                // The position of the highest set bit. For mask 6 (binary 110) there are 29
                // leading zeros in 32 bits, so top is 2, the command layer. __builtin_clz is
                // undefined for 0, which is why mask 0 returns earlier.
                const std::size_t top = 31 - static_cast<std::size_t>(__builtin_clz(mask));
                ASSERT_TRUE(member.has_value()) << where;
                EXPECT_TRUE(*member == sample<T>(top)) << where;
            });
        }
    }
}

// The environment's 0.75 survives while the key that only the file sets comes out unset.
TEST(SettingsMerge, LeavingTheFileOutKeepsOnlyTheOtherLayers) {
    std::array<Settings, 4> layers;
    layers[0].fan_max_fraction = 0.5;
    layers[0].gpu_busy_max_fraction = 0.25;
    layers[1].gpu_busy_max_fraction = 0.75;
    const Settings merged = merge_settings_sources(sources_of(layers), FileLayer::Skip);
    EXPECT_FALSE(merged.fan_max_fraction.has_value());
    EXPECT_EQ(merged.gpu_busy_max_fraction, 0.75);
}

// An overlay asks whether the higher member is set, not whether it holds anything. That lets a
// higher layer clear a list.
TEST(SettingsMerge, AnEmptyListInAHigherLayerReplacesALowerList) {
    Settings low;
    low.pinned_models = std::vector<std::string>{"a", "b"};
    Settings high;
    high.pinned_models = std::vector<std::string>{};
    overlay_settings_layer(low, high);
    ASSERT_TRUE(low.pinned_models.has_value());
    EXPECT_TRUE(low.pinned_models->empty());
}

// Equality compares content, while the differing data pointers show that the copy owns its own
// bytes. Assigning to b must therefore leave a unchanged.
TEST(SecretText, CopiesAreIndependentBuffers) {
    const SecretText a("operator-key-1");
    SecretText b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.view().data(), b.view().data());
    b = SecretText("other");
    EXPECT_EQ(a.view(), "operator-key-1");
    EXPECT_FALSE(a == b);
}

TEST(LockedSecret, KeepsTheBytesAndEmptiesTheSource) {
    std::string source = "quil-key-0123456789";
    LockedSecret s = keep_secret_in_memory(std::move(source));
    EXPECT_EQ(s.view(), "quil-key-0123456789");
    // Nine characters of "quil-key-" and ten digits; no terminating zero is counted.
    EXPECT_EQ(s.size(), 19u);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the function clears it

    std::vector<unsigned char> bytes = {'k', 'e', 'y'};
    // The capacity is now far larger than the three bytes in use. The secret must take its length
    // from the size, not from the capacity.
    bytes.reserve(64);
    const LockedSecret from_vector = keep_secret_in_memory(std::move(bytes));
    EXPECT_EQ(from_vector.view(), "key");

    // The clone is taken before release, and must still hold the bytes after the original has been
    // emptied.
    LockedSecret copy = s.clone();
    s.release();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(copy.view(), "quil-key-0123456789");
}

// With no bytes there is nothing to lock, so an empty secret reports locked() as false. Callers
// cannot read that as a failed lock.
TEST(LockedSecret, AnEmptyBufferGivesAnEmptyUnlockedSecret) {
    const LockedSecret s = keep_secret_in_memory(std::string());
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.locked());
}

TEST(KeyFingerprint, FirstSixteenHexDigitsOfTheSha256) {
    // Sixteen hex digits are the first 8 bytes of the digest. The Cyrillic row shows that the hash
    // covers the encoded bytes of the key, without any conversion.
    const struct {
        std::string key;
        const char* want;
    } rows[] = {
        {"abc", "ba7816bf8f01cfea"},
        {"", "e3b0c44298fc1c14"},
        {"ключ-оператора", "54e439f86ee524cd"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(key_fingerprint_hex(r.key), r.want) << r.key;
}

}  // namespace
}  // namespace quil
