// Secrets read from the configuration sources are zeroed before their memory is given back: every
// heap block freed while a reading runs is looked into for the secret's bytes.
//
// The test binary replaces the global allocation functions, so it holds these tests alone.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "config/managed_preferences.hpp"
#include "config/settings_env.hpp"
#include "config/settings_sources.hpp"
#include "config/settings_toml.hpp"
#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "plist_fixture.hpp"

namespace {

// Atomic because the replaced operators may run on any thread, and initialised at compile time
// because they may run before main.
std::atomic<bool> g_watching{false};
// A view, so holding the secret here creates no heap copy of its own; the caller's text must
// outlive the watch.
std::string_view g_secret;
std::atomic<int> g_freed_with_secret{0};

// Searches the whole usable block, not just the size once asked for, so bytes left in a string's
// spare capacity are found too. Only the complete secret counts as a hit. It must run before
// std::free, while the block is still owned.
void inspect(void* p) {
    if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
    if (memmem(p, malloc_usable_size(p), g_secret.data(), g_secret.size()) != nullptr) {
        ++g_freed_with_secret;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    // malloc may return null for size 0, but operator new must not, so one byte is requested.
    // Using malloc is also what makes malloc_usable_size valid on these blocks.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

namespace quil {
namespace {

using testing::PlistInt;

// How many heap blocks holding `secret` were freed while `run` ran.
int blocks_freed_holding(std::string_view secret, const std::function<void()>& run) {
    g_secret = secret;
    // The secret and the counter are set before watching starts, so frees from an earlier run are
    // not counted.
    g_freed_with_secret = 0;
    g_watching = true;
    // The callers drop their result inside the callback, so the blocks the result itself owns are
    // also freed under watch.
    run();
    g_watching = false;
    return g_freed_with_secret;
}

// At 25 characters the key is too long for the inline buffer of the common std::string
// implementations, so copies land on the heap where inspect can see them.
const std::string k_key = "quil-key-0123456789abcdef";

TEST(SecretMemory, SettingsFile) {
    const std::string quoted = "\"" + k_key + "\"";
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"read", "operator_key = " + quoted + "\n"},
        {"literal string", "local_api_token = '" + k_key + "'\nlog_level = \"info\"\n"},
        {"syntax error after the key", "operator_key = " + quoted + "\nenvironment = staging\n"},
        {"unknown key after the key", "operator_key = " + quoted + "\nfoo = 1\n"},
        {"range error after the key", "operator_key = " + quoted + "\nidle_minutes = -1\n"},
        {"inside a table", "[t]\noperator_key = " + quoted + "\n"},
    };
    // The row texts hold the key as well, but they are built before the watch and freed after it.
    // The failing rows place their fault behind the key, so that the error path is watched with
    // the key already in the input.
    for (const auto& row : rows) {
        EXPECT_EQ(blocks_freed_holding(k_key, [&] { (void)parse_settings_toml(row.text); }), 0)
            << row.name;
    }
}

TEST(SecretMemory, SettingsFileOnDisk) {
    testing::TempDir dir;
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"read", "local_api_token = \"" + k_key + "\"\n"},
        {"not UTF-8", "local_api_token = \"" + k_key + "\"\n# caf\xE9\n"},
    };
    const std::string path = dir / "config.toml";
    for (const auto& row : rows) {
        // Writing happens outside the watch, so the writer's own buffers do not count.
        testing::write_file(path, row.text);
        EXPECT_EQ(blocks_freed_holding(k_key, [&] { (void)read_config_file(path); }), 0)
            << row.name;
    }
}

TEST(SecretMemory, ManagedPreferences) {
    testing::TempDir dir;
    const testing::PlistEntries good = {{"OperatorKey", k_key}};
    // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It stands after the key,
    // so the key precedes the entry meant to be refused.
    const testing::PlistEntries refused = {{"OperatorKey", k_key},
                                           {"GpuIndex", PlistInt{4294967296, 8}}};
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"xml", testing::xml_plist(good)},
        {"binary", testing::BinaryPlistWriter::write(good)},
        {"xml refused after the key", testing::xml_plist(refused)},
        {"binary refused after the key", testing::BinaryPlistWriter::write(refused)},
    };
    const std::string path = dir / "p.plist";
    for (const auto& row : rows) {
        testing::write_file(path, row.bytes);
        EXPECT_EQ(blocks_freed_holding(k_key, [&] { (void)read_managed_preferences(path); }), 0)
            << row.name;
    }
}

TEST(SecretMemory, Environment) {
    testing::TempDir dir;
    // The padded text still contains the whole key, so a raw buffer is noticed as well as a
    // trimmed copy.
    testing::write_file(dir / "key", "  " + k_key + "\n");
    const testing::MapEnvironment by_value{{"QUIL_OPERATOR_KEY", " " + k_key}};
    // Here the variable holds only a path, and the key enters memory through the file.
    const testing::MapEnvironment by_file{{"QL_LOCAL_API_TOKEN_FILE", dir / "key"}};
    for (const auto* env : {&by_value, &by_file}) {
        EXPECT_EQ(blocks_freed_holding(k_key, [&] { (void)read_environment_layer(*env); }), 0);
    }
}

}  // namespace
}  // namespace quil
