/*
 * Checks how a property list of managed preferences becomes a settings layer. The parameterized
 * cases write the same entries once as XML and once as binary and read the file back, so both
 * forms are held to the same rules. The cases after them write files directly, for what is special
 * to one form or to the file as a whole. Two outcomes are kept apart throughout: an unsuitable
 * entry leaves its own key unset, while a malformed file or an oversized 32-bit count refuses
 * everything. One case replaces pugixml's process-wide memory functions and has to put them back.
 */
#include "config/managed_preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <pugixml.hpp>

#include "fakes/temp_dir.hpp"
#include "layer_keys.hpp"
#include "plist_fixture.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::BinaryPlistWriter;
using testing::PlistEntries;
using testing::PlistInt;
using testing::PlistReal;
using testing::PlistUtf16;
using testing::TempDir;

enum class Form { Xml, Binary };

class ManagedPreferences : public ::testing::TestWithParam<Form> {
  protected:
    // Writes the entries in the form under test and reads them through the real file path. Each
    // call uses the same file name, so a case can read many times in one folder.
    Result<Settings> read(const PlistEntries& entries) {
        const std::string bytes = GetParam() == Form::Xml ? testing::xml_plist(entries)
                                                          : BinaryPlistWriter::write(entries);
        testing::write_file(m_dir / "prefs.plist", bytes);
        return read_managed_preferences(m_dir / "prefs.plist");
    }

    TempDir m_dir;
};

TEST_P(ManagedPreferences, EntriesAndTheirRules) {
    struct Row {
        const char* name;
        PlistEntries entries;
        std::function<void(const Settings&)> check;
    };
    // Held in 128 bits so that adding 1 below gives 18446744073709551616 instead of wrapping to 0.
    const testing::Int128 u64_max = static_cast<testing::Int128>(UINT64_MAX);
    const std::vector<Row> rows = {
        {"strings are trimmed",
         {{"Environment", std::string(" staging \n")}, {"OperatorKey", std::string("quil-key-1")}},
         [](const Settings& s) {
             EXPECT_EQ(s.environment, "staging");
             EXPECT_EQ(s.operator_key, SecretText("quil-key-1"));
         }},
        {"snake_case and other letter cases are ignored",
         {{"environment", std::string("staging")}, {"LOGLEVEL", std::string("debug")}},
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"a value of the wrong type drops only its own entry",
         {{"ProjectId", PlistInt{7, 1}}, {"Schedule", std::string("mon 09:00-10:00")}},
         [](const Settings& s) {
             // The integer is not turned into the text "7"; the entry is dropped and the one
             // beside it still counts.
             EXPECT_FALSE(s.project_id);
             EXPECT_EQ(s.schedule, "mon 09:00-10:00");
         }},
        {"a blank string is unset",
         {{"RegistryUrl", std::string("   ")}},
         [](const Settings& s) { EXPECT_FALSE(s.registry_url); }},
        {"counts: negative is 0, booleans are 0 and 1, reals are ignored",
         {{"IdleMinutes", PlistInt{-5, 8}},
          {"GpuIndex", true},
          {"MaxCpuThreads", false},
          {"MaxParallelTasks", PlistReal{2.0}}},
         [](const Settings& s) {
             // A negative count is set to 0, which differs from being unset: a set value can
             // override another layer. The real number 2.0 stays unset although it is whole.
             EXPECT_EQ(s.idle_minutes, 0u);
             EXPECT_EQ(s.gpu_index, 1u);
             EXPECT_EQ(s.max_cpu_threads, 0u);
             EXPECT_FALSE(s.max_parallel_tasks);
         }},
        {"the largest unsigned count",
         {{"IdleMinutes", PlistInt{u64_max, 16}}},
         [](const Settings& s) { EXPECT_EQ(s.idle_minutes, UINT64_MAX); }},
        {"a count past both ranges is unset",
         {{"IdleMinutes", PlistInt{u64_max + 1, 16}}},
         [](const Settings& s) { EXPECT_FALSE(s.idle_minutes); }},
        {"a 32-bit count at its limit",
         {{"GpuIndex", PlistInt{4294967295, 4}}},
         [](const Settings& s) { EXPECT_EQ(s.gpu_index, 4294967295u); }},
        {"yes/no entries from booleans and integers",
         {{"PauseOnBattery", PlistInt{2, 1}},
          {"RequireSealedDelivery", PlistInt{0, 1}},
          {"AutoUpdate", PlistInt{-1, 8}}},
         [](const Settings& s) {
             // The integers 2, 0 and -1 show that the rule is "greater than zero", not "other than
             // zero".
             EXPECT_EQ(s.pause_on_battery, true);
             EXPECT_EQ(s.require_sealed_delivery, false);
             EXPECT_EQ(s.auto_update, false);
         }},
        {"keys the preferences cannot set",
         {{"LocalApiPort", PlistInt{9000, 2}}, {"PinnedModels", std::string("a")}},
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(testing::must(read(r.entries)));
    }
}

TEST_P(ManagedPreferences, A32BitCountTooLargeFailsTheWholeFile) {
    // 4294967296 is 2^32, one more than a 32-bit count can hold, and cut to 32 bits it would
    // become 0. The good Environment entry does not rescue the file. A 64-bit count past its range
    // is merely unset.
    EXPECT_FALSE(
        read({{"Environment", std::string("staging")}, {"GpuIndex", PlistInt{4294967296, 8}}}));
    EXPECT_FALSE(read({{"MaxParallelTasks", PlistInt{4294967296, 8}}}));
}

// The names an administrator's profile uses: each sets its own key and no other.
TEST_P(ManagedPreferences, EveryNameSetsItsKey) {
    // shown is the value as set_keys prints it. The false rows matter because a key set to false
    // has to appear in the layer, unlike one that is unset.
    const struct {
        const char* name;
        testing::PlistValue value;
        const char* key;
        const char* shown;
    } rows[] = {
        {"Environment", std::string("staging"), "environment", "staging"},
        {"ProjectId", std::string("p-1"), "project_id", "p-1"},
        {"CustParam1", std::string("a"), "cust_param1", "a"},
        {"CustParam2", std::string("b"), "cust_param2", "b"},
        {"CustParam3", std::string("c"), "cust_param3", "c"},
        {"OperatorKey", std::string("quil-key-1"), "operator_key", "quil-key-1"},
        {"RegistryUrl", std::string("https://r"), "registry_url", "https://r"},
        {"ResourcePolicy", std::string("always"), "resource_policy", "always"},
        {"Schedule", std::string("mon 09:00-10:00"), "schedule", "mon 09:00-10:00"},
        {"Accelerator", std::string("cpu"), "accelerator", "cpu"},
        {"LogLevel", std::string("debug"), "log_level", "debug"},
        {"UpdateChannel", std::string("beta"), "update_channel", "beta"},
        {"PinnedVersion", std::string("0.7.4"), "pinned_version", "0.7.4"},
        {"UpdateManifestUrl", std::string("https://u"), "update_manifest_url", "https://u"},
        {"TlsPinMode", std::string("report"), "tls_pin_mode", "report"},
        {"IdleMinutes", PlistInt{7, 1}, "idle_minutes", "7"},
        {"GpuIndex", PlistInt{7, 1}, "gpu_index", "7"},
        {"MaxCpuThreads", PlistInt{7, 1}, "max_cpu_threads", "7"},
        {"MaxParallelTasks", PlistInt{7, 1}, "max_parallel_tasks", "7"},
        {"PauseOnBattery", false, "pause_on_battery", "false"},
        {"RequireSealedDelivery", true, "require_sealed_delivery", "true"},
        {"AutoUpdate", false, "auto_update", "false"},
    };
    for (const auto& r : rows) {
        // The whole map is compared, so a name that set a second key, or the wrong one, would fail
        // as well.
        EXPECT_EQ(testing::set_keys(testing::must(read({{r.name, r.value}}))),
                  (std::map<std::string, std::string>{{r.key, r.shown}}))
            << r.name;
    }
    EXPECT_FALSE(read({{"MaxCpuThreads", PlistInt{4294967296, 8}}}));
}

// Runs each parameterized case once per form. The function names the runs, and such names may hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothForms, ManagedPreferences, ::testing::Values(Form::Xml, Form::Binary),
                         [](const auto& param_info) {
                             return std::string(param_info.param == Form::Xml ? "Xml" : "Binary");
                         });

TEST(ManagedPreferencesFile, MissingFileGivesAnEmptyLayer) {
    TempDir dir;
    const auto r = read_managed_preferences(dir / "none.plist");
    // A missing file is a success with nothing set, so a machine without managed preferences still
    // starts from a valid layer.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Settings{});
}

TEST(ManagedPreferencesFile, XmlSpecifics) {
    TempDir dir;
    const std::string path = dir / "p.plist";
    // Integers beyond both 64-bit ranges are unset; entities are decoded.
    testing::write_file(path, testing::xml_plist({{"Accelerator", std::string("a&b")}},
                                                 {{"IdleMinutes", "18446744073709551616"},
                                                  {"GpuIndex", "-9223372036854775809"},
                                                  {"MaxCpuThreads", "-9223372036854775808"}}));
    const Settings s = testing::must(read_managed_preferences(path));
    EXPECT_EQ(s.accelerator, "a&b");
    EXPECT_FALSE(s.idle_minutes);
    EXPECT_FALSE(s.gpu_index);
    EXPECT_EQ(s.max_cpu_threads, 0u);

    // A key without a value, a value without a key, stray characters in a number, text that is not
    // UTF-8 and broken XML each refuse the whole file, so no half-read layer comes out.
    for (const char* bad :
         {"<plist><dict><key>A</key></dict></plist>",
          "<plist><dict><string>x</string></dict></plist>",
          "<plist><dict><key>IdleMinutes</key><integer>12x</integer></dict></plist>",
          // Texts that are not UTF-8: the layers hold only valid text.
          "<plist><dict><key>LogLevel</key><string>inf\xF6</string></dict></plist>",
          "<plist><dict><key>Log\xC3</key><string>info</string></dict></plist>", "<plist><dict>",
          "not xml at all"}) {
        testing::write_file(path, bad);
        EXPECT_FALSE(read_managed_preferences(path)) << bad;
    }
}

// Every block the XML parser allocates, looked into when it is freed.
struct ParserBlocks {
    // Size of each block still in use, by address. It is needed because the free function is given
    // a pointer and no length. The members are static because pugixml takes plain function
    // pointers, which can carry no state.
    static inline std::map<void*, std::size_t> live;
    static inline std::string secret;
    static inline bool secret_freed = false;

    static void* allocate(std::size_t size) {
        void* p = std::malloc(size);
        if (p != nullptr) live[p] = size;
        return p;
    }
    static void deallocate(void* p) {
        // A block that was not allocated through this struct has no known size, so it is freed
        // without being looked into.
        if (const auto it = live.find(p); it != live.end()) {
            // The search covers the full size of the block and has to come before the free, after
            // which the bytes may no longer be read.
            const std::string_view block(static_cast<const char*>(p), it->second);
            if (block.find(secret) != std::string_view::npos) secret_freed = true;
            // malloc may hand out the same address again with another size, so the old entry must
            // go.
            live.erase(it);
        }
        std::free(p);
    }
};

TEST(ManagedPreferencesFile, TheXmlParserFreesNoCopyOfTheOperatorKey) {
    TempDir dir;
    const std::string path = dir / "p.plist";
    // Set before the hooks are installed: an empty text is found in every block and would raise
    // the flag at once.
    ParserBlocks::secret = "quil-key-0123456789abcdef";
    testing::write_file(path, testing::xml_plist({{"OperatorKey", ParserBlocks::secret},
                                                  {"Environment", std::string("staging")}}));
    const auto allocate = pugi::get_memory_allocation_function();
    const auto deallocate = pugi::get_memory_deallocation_function();
    pugi::set_memory_management_functions(ParserBlocks::allocate, ParserBlocks::deallocate);
    const auto r = read_managed_preferences(path);
    // Put back before the first assertion, since a failed ASSERT leaves the function and later
    // tests would go on using these hooks.
    pugi::set_memory_management_functions(allocate, deallocate);
    ASSERT_TRUE(r);
    // Shows that the key really went through the parser; otherwise the next check would pass
    // without proving anything.
    EXPECT_EQ(r->operator_key, SecretText(ParserBlocks::secret));
    // A copy that was overwritten before its block was freed passes; one still readable at that
    // moment does not.
    EXPECT_FALSE(ParserBlocks::secret_freed);
}

TEST(ManagedPreferencesFile, BinarySpecifics) {
    TempDir dir;
    const std::string path = dir / "p.plist";
    // The rocket lies above U+FFFF and takes two UTF-16 units, which have to be joined into one
    // character. The binary form keeps a length up to 14 in the object's first byte and stores a
    // longer one separately, which the second text needs.
    const std::string good = BinaryPlistWriter::write(
        {{"UpdateChannel", PlistUtf16{u" b\u00e9ta-\U0001F680 "}},
         {"PinnedVersion", std::string("0.7.5-with-a-name-longer-than-fourteen")}});
    testing::write_file(path, good);
    const Settings s = testing::must(read_managed_preferences(path));
    EXPECT_EQ(s.update_channel, "b\u00e9ta-\U0001F680");
    EXPECT_EQ(s.pinned_version, "0.7.5-with-a-name-longer-than-fourteen");

    // Every truncation of a valid file is refused cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) {
        testing::write_file(path, good.substr(0, n));
        EXPECT_FALSE(read_managed_preferences(path)) << n;
    }
}

TEST(ManagedPreferencesFile, RootThatIsNotADictionaryGivesAnEmptyLayer) {
    TempDir dir;
    testing::write_file(dir / "a.plist", BinaryPlistWriter::write({}, true));
    EXPECT_EQ(testing::must(read_managed_preferences(dir / "a.plist")), Settings{});
    // An array is well formed but names no keys, so the layer is empty and the read succeeds,
    // unlike the broken dictionaries above.
    testing::write_file(dir / "x.plist", "<plist><array><string>x</string></array></plist>");
    EXPECT_EQ(testing::must(read_managed_preferences(dir / "x.plist")), Settings{});
}

}  // namespace
}  // namespace quil
