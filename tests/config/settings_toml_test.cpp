/*
 * Pins the TOML side of the settings: what the reader accepts, the exact report it gives for each
 * kind of fault, what those reports hide, and how a layer is written back. The small helpers at
 * the top cut a report into its message and its position, so tables of cases can check both.
 * Random layers and mutated documents then go through writer and reader together, and the last
 * tests bound stack depth, running time and the response to a stop. The wording, columns and key
 * order are all compared literally, so a change to any of them shows up here.
 */
#include "config/settings_toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "config/setting_table.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::must;

// An unknown key's message lists the known keys in this order, which is also the order in which
// the writer puts them out. A key added to the settings has to be added here at the same place, or
// the tests that quote the list fail.
const std::string k_all_keys =
    "`environment`, `project_id`, `cust_param1`, `cust_param2`, `cust_param3`, `operator_key`, "
    "`registry_url`, `resource_policy`, `schedule`, `idle_minutes`, `pause_on_battery`, "
    "`require_sealed_delivery`, `accelerator`, `gpu_index`, `pinned_models`, `log_level`, "
    "`update_channel`, `auto_update`, `pinned_version`, `update_manifest_url`, `tls_pin_mode`, "
    "`extra_spki_pins`, `stale_model_grace_days`, `max_cpu_threads`, `max_parallel_tasks`, "
    "`cpu_others_max_fraction`, `cpu_total_max_fraction`, `gpu_others_max_fraction`, "
    "`fan_max_fraction`, `memory_free_min_fraction`, `gpu_busy_max_fraction`, `local_api`, "
    "`local_api_port`, `local_api_token`";

std::string report_of(std::string_view text) {
    return testing::chain_of(parse_settings_toml(text));
}

// The message line of a report (its last line).
std::string message_line(std::string_view text) {
    std::string r = report_of(text);
    // A report ends with a newline. Left in place, it would be the one rfind finds, and the
    // message would come out empty.
    if (!r.empty() && r.back() == '\n') r.pop_back();
    const std::size_t nl = r.rfind('\n');
    return nl == std::string::npos ? r : r.substr(nl + 1);
}

std::string position(std::string_view text) {
    const std::string r = report_of(text);
    const std::size_t at = r.find(" at line ");
    return at == std::string::npos ? r : r.substr(at + 9, r.find('\n') - at - 9);
}

TEST(SettingsToml, FullReports) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } rows[] = {
        {"syntax", "log_level = \"info\"\nenvironment = staging\n",
         "TOML parse error at line 2, column 15\n"
         "  |\n"
         "2 | environment = staging\n"
         "  |               ^^^^^^^\n"
         "string values must be quoted, expected literal string\n"},
        {"type", "idle_minutes = \"5\"",
         "TOML parse error at line 1, column 16\n"
         "  |\n"
         "1 | idle_minutes = \"5\"\n"
         "  |                ^^^\n"
         "invalid type: string \"5\", expected u64\n"},
        {"range", "\n\n\n\n\n\n\n\n\nlocal_api_port = 70000 # too big\n",
         "TOML parse error at line 10, column 18\n"
         "   |\n"
         "10 | local_api_port = 70000 # too big\n"
         "   |                  ^^^^^\n"
         "invalid value: integer `70000`, expected u16\n"},
        {"duplicate key", "log_level = \"a\"\nlog_level = \"b\"\n",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | log_level = \"b\"\n"
         "  | ^^^^^^^^^\n"
         "duplicate key\n"},
        // A misspelt key's value may be a secret: it is masked.
        {"unknown key", "environment = \"staging\"\n  Environment = \"x\"",
         "TOML parse error at line 2, column 3\n"
         "  |\n"
         "2 |   Environment = ***\n"
         "  |   ^^^^^^^^^^^\n"
         "unknown field `Environment`, expected one of " +
             k_all_keys + "\n"},
        {"columns count characters", "cust_param1 = \"é\" x",
         "TOML parse error at line 1, column 19\n"
         "  |\n"
         "1 | cust_param1 = \"é\" x\n"
         "  |                   ^\n"
         "unexpected key or value, expected newline, `#`\n"},
        {"a marker one past the line's end", "pinned_models = [\"a\",",
         "TOML parse error at line 1, column 22\n"
         "  |\n"
         "1 | pinned_models = [\"a\",\n"
         "  |                      ^\n"
         "unclosed array, expected `]`\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(report_of(r.text), r.want) << r.name;
}

TEST(SettingsToml, ReadingTable) {
    struct Row {
        const char* name;
        std::string text;
        std::function<void(const Settings&)> check;
    };
    // An empty text or one of comments alone gives a layer with no key set, not an error. A file
    // that exists but says nothing therefore acts like no file at all.
    const std::vector<Row> rows = {
        {"empty", "", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"only comments and blank lines", "# one\n\n   # two\r\n",
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"integers where floats are read", "cpu_total_max_fraction = 1\nstale_model_grace_days = 7",
         [](const Settings& s) {
             EXPECT_EQ(s.cpu_total_max_fraction, 1.0);
             EXPECT_EQ(s.stale_model_grace_days, 7.0);
         }},
        {"an empty array", "pinned_models = []",
         [](const Settings& s) { EXPECT_EQ(s.pinned_models, std::vector<std::string>{}); }},
        {"u64 limit and other integer forms",
         "idle_minutes = 18446744073709551615\ngpu_index = 0xff\nmax_cpu_threads = 1_000\n"
         "max_parallel_tasks = +4\nlocal_api_port = 0o17",
         [](const Settings& s) {
             // This limit is 2^64 - 1, beyond a signed 64-bit integer, so a reader that went
             // through int64 would lose it. The octal 0o17 further down is 1 * 8 + 7 = 15.
             EXPECT_EQ(s.idle_minutes, UINT64_MAX);
             EXPECT_EQ(s.gpu_index, 255u);
             EXPECT_EQ(s.max_cpu_threads, 1000u);
             EXPECT_EQ(s.max_parallel_tasks, 4u);
             EXPECT_EQ(s.local_api_port, 15);
         }},
        {"every string form, not trimmed",
         "environment = ' staging '\nproject_id = \"a\\tb\\u00e9\"\n"
         "schedule = \"\"\"\nmon 09:00-10:00\\\n   \"\"\"\nlog_level = '''\nx'''",
         [](const Settings& s) {
             EXPECT_EQ(s.environment, " staging ");
             EXPECT_EQ(s.project_id, "a\tb\u00e9");
             // The newline right after the opening quotes is dropped, and the backslash at the end
             // of the line swallows the line break and the three spaces before the closing quotes.
             // Spaces inside quotes are otherwise kept, as in " staging ".
             EXPECT_EQ(s.schedule, "mon 09:00-10:00");
             EXPECT_EQ(s.log_level, "x");
         }},
        {"quoted keys, CRLF lines and a byte-order mark",
         "\xEF\xBB\xBF\"log_level\" = \"debug\"\r\n'local_api' = false\r\n",
         [](const Settings& s) {
             // The three bytes of the byte-order mark are skipped. Without that they would become
             // part of the first key, or a syntax fault, and log_level would not be found.
             EXPECT_EQ(s.log_level, "debug");
             EXPECT_EQ(s.local_api, false);
         }},
        {"floats",
         "fan_max_fraction = 0.85\nstale_model_grace_days = -inf\n"
         "gpu_busy_max_fraction = 5e-1",
         [](const Settings& s) {
             // Comparing doubles for equality holds here because the file's text and the C++
             // literal must both round to the nearest double.
             EXPECT_EQ(s.fan_max_fraction, 0.85);
             EXPECT_EQ(s.stale_model_grace_days, -HUGE_VAL);
             EXPECT_EQ(s.gpu_busy_max_fraction, 0.5);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(must(parse_settings_toml(r.text)));
    }
}

TEST(SettingsToml, RefusalTable) {
    // A wrong value is marked at the value, an unknown key at its name, and the first unknown key
    // in the document is the one reported: zzz before aaa. The integer rows walk the size limits.
    // Numbers such as 70000 and -1 fit 64 bits and are an invalid value for a narrower key. 2^64
    // and -2^63 - 1 need i128, 2^127 needs u128, and these are an invalid type. 2^128 fits neither
    // and fails as a number before the key's own type matters, so log_level reports an overflow
    // and not a missing string.
    const struct {
        const char* text;
        std::string message;
        const char* at;
    } rows[] = {
        {"Environment = \"staging\"", "unknown field `Environment`, expected one of " + k_all_keys,
         "1, column 1"},
        {"[settings]\nenvironment = \"x\"",
         "unknown field `settings`, expected one of " + k_all_keys, "1, column 2"},
        {"zzz = 1\naaa = 2", "unknown field `zzz`, expected one of " + k_all_keys, "1, column 1"},
        {"local_api = { enabled = true }", "invalid type: map, expected a boolean", "1, column 13"},
        {"schedule = 1979-05-27T07:32:00Z", "invalid type: map, expected a string", "1, column 12"},
        {"local_api_port = 70000", "invalid value: integer `70000`, expected u16", "1, column 18"},
        {"gpu_index = -1", "invalid value: integer `-1`, expected u32", "1, column 13"},
        {"idle_minutes = -1", "invalid value: integer `-1`, expected u64", "1, column 16"},
        {"max_parallel_tasks = 2.0", "invalid type: floating point `2.0`, expected u32",
         "1, column 22"},
        {"idle_minutes = \"5\"", "invalid type: string \"5\", expected u64", "1, column 16"},
        {"pause_on_battery = \"yes\"", "invalid type: string \"yes\", expected a boolean",
         "1, column 20"},
        {"pinned_models = [\"a\", 1]", "invalid type: integer `1`, expected a string",
         "1, column 23"},
        {"pinned_models = \"a\"", "invalid type: string \"a\", expected a sequence",
         "1, column 17"},
        {"log_level = \"a\"\nlog_level = \"b\"", "duplicate key", "2, column 1"},
        {"idle_minutes = 18446744073709551616",
         "invalid type: integer `18446744073709551616` as i128, expected u64", "1, column 16"},
        {"idle_minutes = -9223372036854775809",
         "invalid type: integer `-9223372036854775809` as i128, expected u64", "1, column 16"},
        {"gpu_index = 170141183460469231731687303715884105728",
         "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u32",
         "1, column 13"},
        {"log_level = 340282366920938463463374607431768211456", "integer number overflowed",
         "1, column 13"},
        {"pause_on_battery = 1e400", "floating-point number overflowed", "1, column 20"},
        {"stale_model_grace_days = true", "invalid type: boolean `true`, expected f64",
         "1, column 26"},
        {"stale_model_grace_days = 18446744073709551616",
         "invalid type: integer `18446744073709551616` as i128, expected f64", "1, column 26"},
        {"local_api_port = \"a\\u0001\\\"\"", "invalid type: string \"a\\u{1}\\\"\", expected u16",
         "1, column 18"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(message_line(r.text), r.message) << r.text;
        EXPECT_EQ(position(r.text), r.at) << r.text;
    }
}

TEST(SettingsToml, SyntaxFaultsFirstOfTheirStage) {
    // The key a is not a setting, yet no row complains of an unknown field, because the text must
    // be sound TOML before keys are matched to settings. A fault that shows at the end of the text
    // is placed one past its last character: the opening quote at column 5 and twelve letters end
    // at 17, so the missing quote is reported at 18. In 1979-02-30 each part looks like a date,
    // and it fails because February has no such day.
    const struct {
        const char* text;
        const char* message;
        const char* at;
    } rows[] = {
        {"a = \"unterminated", "invalid basic string, expected `\"`", "1, column 18"},
        {"log_level = \"\\q\"",
         "missing escaped value, expected `b`, `e`, `f`, `n`, `r`, `\\`, "
         "`\"`, `x`, `u`, `U`",
         "1, column 15"},
        {"= 1", "unquoted keys cannot be empty, expected letters, numbers, `-`, `_`",
         "1, column 1"},
        {"a b = 1", "key with no value, expected `=`", "1, column 3"},
        {"a = 01", "unexpected leading zero, expected nothing", "1, column 5"},
        {"a = 1 2", "string values must be quoted, expected literal string", "1, column 5"},
        {"a = x'", "missing opening quote, expected `'`", "1, column 5"},
        {"a = 'x'''", "unexpected key or value, expected newline, `#`", "1, column 8"},
        {"[a", "unclosed table, expected `]`", "1, column 3"},
        {"a = {b = 1", "unclosed inline table, expected `}`", "1, column 11"},
        {"a = [\"x\" \"y\"]", "missing comma between array elements, expected `,`", "1, column 10"},
        {"a = [1 2]", "string values must be quoted, expected literal string", "1, column 6"},
        {"# fine\n# bad \x01 char", "invalid comment character, expected printable characters",
         "2, column 7"},
        {"a = 1\r", "carriage return must be followed by newline, expected newline", "1, column 7"},
        {"a = 1\n[a]", "duplicate key", "2, column 2"},
        {"a = 1979-02-30", "failed to parse datetime", "1, column 5"},
        {"a = 0X1F", "radix must be lowercase, expected `0x`", "1, column 5"},
        // A syntax fault wins over an earlier value fault: values are decoded afterwards.
        {"a = \"\\q\"\nb = [", "unclosed array, expected `]`", "2, column 6"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(message_line(r.text), r.message) << r.text;
        EXPECT_EQ(position(r.text), r.at) << r.text;
    }
}

TEST(SettingsToml, ReportsNeverShowSecretValues) {
    // These values lack the operator key's prefix, so it is the name of the key that has to
    // trigger the masking, whether it is bare or quoted and whether the fault is one of syntax or
    // of type.
    for (const char* text :
         {"operator_key = abc123secret", "operator_key = \"abc123secret\" junk",
          "local_api_token = 123456789", "'operator_key' = [\"abc123secret\"]"}) {
        const std::string report = report_of(text);
        EXPECT_EQ(report.find("abc123secret"), std::string::npos) << report;
        EXPECT_EQ(report.find("123456789"), std::string::npos) << report;
        // Without this check an empty or unrelated text would pass the two checks above.
        EXPECT_NE(report.find("TOML parse error"), std::string::npos) << report;
    }
}

// A report goes to the trace, the logs and the public status, all readable by everyone. What it
// quotes is masked wherever it may hold a secret: a value of a misspelt or unknown key, anything
// with the operator key's prefix, and lines of a file that is not TOML at all.
TEST(SettingsToml, ReportsMaskWhatMayBeASecret) {
    // The text is a std::string because one row holds NUL bytes, at which a plain character
    // pointer would end. Its length is therefore given by hand: 14 + 28 + 10 = 52 bytes, and it
    // has to change along with the literal.
    const struct {
        std::string text;
        std::string secret;
    } rows[] = {
        {"operator_kye = \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"operator_key: \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"operator-key = \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"OPERATOR_KEY = \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"operator_key.x = \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"operator_kye = \"no-prefix-s3cr3t\"", "s3cr3t"},
        {"operator_key : 'no-prefix-s3cr3t'", "s3cr3t"},
        {"\"operator key\" = 'no-prefix-s3cr3t'", "s3cr3t"},
        {"token = \"\"\"\nno-prefix-s3cr3t\"\"\"", "s3cr3t"},
        {"operator_key. = \"no-prefix-s3cr3t\"", "s3cr3t"},
        {"local_api = { token = \"no-prefix-s3cr3t\" }", "s3cr3t"},
        {"environment = \"x\" token = \"no-prefix-s3cr3t\"", "s3cr3t"},
        {"pinned_models = [\n  { token = \"no-prefix-s3cr3t\" }\n]", "s3cr3t"},
        // The failing line lies inside a misspelt key's multi-line array.
        {"log_level = \"info\"\napi_secret = [\n  \"no-prefix-s3cr3t\" \"x\",\n]", "s3cr3t"},
        // The prefix, wherever it stands: a known key's value, its message, a key's name.
        {"environment = \"quil-key-SECRET-AAAA\" junk", "SECRET"},
        {"idle_minutes = \"quil-key-SECRET-AAAA\"", "SECRET"},
        {"\"quil-key-SECRET-AAAA\" = 1", "SECRET"},
        {"# quil-key-SECRET-AAAA \x01", "SECRET"},
        // Files read by mistake: a shadow line, a process environment.
        {"root:$y$j9T$s3cr3tHash:19000:0:99999:7:::\n", "s3cr3t"},
        {std::string("SHELL=/bin/sh\0QUIL_LOCAL_API_TOKEN=s3cr3t\0HOME=/root", 52), "s3cr3t"},
    };
    for (const auto& r : rows) {
        const std::string report = report_of(r.text);
        EXPECT_NE(report.find("TOML parse error"), std::string::npos) << r.text;
        EXPECT_EQ(report.find(r.secret), std::string::npos) << report;
    }

    // The masked line keeps its columns, and the rest of the report is unchanged.
    EXPECT_EQ(report_of("log_level = \"info\"\noperator_kye = \"quil-key-SECRET\"  # é\n"),
              "TOML parse error at line 2, column 1\n"
              "  |\n"
              "2 | operator_kye = **********************\n"
              "  | ^^^^^^^^^^^^\n"
              "unknown field `operator_kye`, expected one of " +
                  k_all_keys + "\n");
    // A header carries no value, so there is nothing to mask. The unknown table is reported before
    // the wrong type of the log_level inside it.
    EXPECT_EQ(report_of("[settings]\nlog_level = 1"),
              "TOML parse error at line 1, column 2\n"
              "  |\n"
              "1 | [settings]\n"
              "  |  ^^^^^^^^\n"
              "unknown field `settings`, expected one of " +
                  k_all_keys + "\n");
}

TEST(SettingsToml, WritingTable) {
    Settings s;
    s.environment = "staging";
    // Two or more entries are spread over lines with a trailing comma, while an empty or
    // single-entry list stays on one line. local_api_port comes out after the list because the
    // keys follow the table's order; keys that are not set leave no line.
    s.pinned_models = std::vector<std::string>{"a", "b"};
    s.local_api_port = 8080;
    EXPECT_EQ(must(write_settings_toml(s)),
              "environment = \"staging\"\n"
              "pinned_models = [\n"
              "    \"a\",\n"
              "    \"b\",\n"
              "]\n"
              "local_api_port = 8080\n");

    Settings t;
    t.pinned_models = std::vector<std::string>{"only"};
    t.extra_spki_pins = std::vector<std::string>{};
    // A whole number in a float key is written as 8.0, so the text still shows a float.
    t.stale_model_grace_days = 8;
    t.fan_max_fraction = 0.85;
    t.cpu_others_max_fraction = -0.0;
    // NaN is not equal to itself, so a comparison of layers could not confirm it. Comparing the
    // written text can, and it also pins the sign of -0.0, which compares equal to 0.0.
    t.gpu_busy_max_fraction = std::nan("");
    t.memory_free_min_fraction = -HUGE_VAL;
    t.auto_update = false;
    t.idle_minutes = UINT64_MAX;
    EXPECT_EQ(must(write_settings_toml(t)),
              "idle_minutes = 18446744073709551615\n"
              "pinned_models = [\"only\"]\n"
              "auto_update = false\n"
              "extra_spki_pins = []\n"
              "stale_model_grace_days = 8.0\n"
              "cpu_others_max_fraction = -0.0\n"
              "fan_max_fraction = 0.85\n"
              "memory_free_min_fraction = -inf\n"
              "gpu_busy_max_fraction = nan\n");

    EXPECT_EQ(must(write_settings_toml(Settings{})), "");
}

TEST(SettingsToml, StringForms) {
    // The writer picks the form that needs the least escaping. Plain text takes double quotes, a
    // double quote or backslash leads to single quotes, and an apostrophe beside them leads to a
    // triple form. Text with a line break opens with an extra newline, which the reader drops
    // again. Control characters need a form with escapes. In the last long row the third double
    // quote in a run is escaped, because three in a row would close the string.
    const struct {
        std::string text;
        std::string want;
    } rows[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"a\tb", "\"a\\tb\""},
        {"C:\\path", "'C:\\path'"},
        {"line\nbreak", "\"\"\"\nline\nbreak\"\"\""},
        {"it's\\", "'''it's\\'''"},
        {"cr\rhere", "\"cr\\rhere\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"q\"\"\"'''\x01\n", "\"\"\"\nq\"\"\\\"'''\\u0001\n\"\"\""},
        {"", "\"\""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(toml_string_literal(r.text), r.want) << r.text;
}

// Writes random layers with awkward texts and numbers and reads them back.
TEST(SettingsToml, WriteThenReadGivesTheSameLayer) {
    // The seed is fixed, so a failing round comes back in the next run and the written text in its
    // message can be studied.
    std::mt19937_64 rng(20260101);
    // Neighbouring pieces join up: two quotes next to one quote make a run of three, which the
    // writer must not leave bare inside a triple-quoted string.
    const std::vector<std::string> pieces = {
        "a",      "Z", " ",      "\t",         "\n",   "\r\n", "\r",  "\"", "\"\"",
        "\"\"\"", "'", "''",     "'''",        "\\",   "\\n",  "#",   "=",  "[",
        "]",      "é", "\u00a0", "\U0001F680", "\x01", "\x7f", "\x1b"};
    auto text = [&] {
        std::string s;
        const std::size_t n = rng() % 8;
        for (std::size_t i = 0; i < n; ++i)
            s += pieces[rng() % pieces.size()];
        return s;
    };
    // Covers both zeros, ordinary decimals, powers of two from 2^-1000 to 2^999, a huge value and
    // 5e-324, the smallest double above zero. Infinity is not produced, and neither is NaN, with
    // which the final comparison of the layers would fail.
    auto number = [&]() -> double {
        switch (rng() % 6) {
            case 0:
                return 0.0;
            case 1:
                return -0.0;
            case 2:
                return static_cast<double>(static_cast<std::int64_t>(rng())) / 1e6;
            case 3:
                return std::ldexp(static_cast<double>(rng() % 1000),
                                  static_cast<int>(rng() % 2000) - 1000);
            case 4:
                return 1e300;
            default:
                return 5e-324;
        }
    };
    for (int round = 0; round < 300; ++round) {
        Settings layer;
        for_each_settings_key(layer, [&](std::size_t, std::string_view, auto& member) {
            // About a third of the keys stay unset, so the round trip also shows that the writer
            // leaves them out and the reader does not invent them.
            if (rng() % 3 == 0) return;
            using T = typename std::decay_t<decltype(member)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
                member = text();
            } else if constexpr (std::is_same_v<T, SecretText>) {
                member = SecretText(text());
            } else if constexpr (std::is_same_v<T, bool>) {
                member = rng() % 2 == 0;
            } else if constexpr (std::is_same_v<T, double>) {
                member = number();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                std::vector<std::string> v;
                for (std::size_t i = rng() % 4; i > 0; --i)
                    v.push_back(text());
                member = v;
            } else {
                // What remains are the unsigned integer keys. The cast keeps the low bits, so u16,
                // u32 and u64 members each see values from their whole range.
                member = static_cast<T>(rng());
            }
        });
        const std::string written = must(write_settings_toml(layer));
        const auto back = parse_settings_toml(written);
        ASSERT_TRUE(back) << testing::chain_of(back) << "\n" << written;
        EXPECT_EQ(*back, layer) << written;
    }
}

}  // namespace
}  // namespace quil

namespace quil {
namespace {

TEST(SettingsTomlRobustness, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Arrays and inline tables are both nested 100000 deep, since each kind could recurse by its
    // own path. The nesting is never closed, so the depth limit has to act on the way down, before
    // the end of the text is reached.
    std::string tables;
    for (int i = 0; i < 100000; ++i)
        tables += "{a=";
    for (const std::string& nest : {std::string(100000, '['), tables}) {
        const std::string text = "pinned_models = " + nest;
        const std::string report = testing::chain_of(parse_settings_toml(text));
        EXPECT_NE(report.find("cannot recurse further; max recursion depth met"), std::string::npos)
            << report.substr(0, 200);
    }
    // 80 closed levels stay under the limit. The value is still wrong for a list of strings, so
    // the test asks just that the refusal does not speak of recursion.
    const std::string deep_array = "pinned_models = " + std::string(80, '[') + std::string(80, ']');
    EXPECT_EQ(testing::message_of(parse_settings_toml(deep_array)).find("recurse"),
              std::string::npos);
}

// A value made of one fault repeated a million times (a config file may be up to 16 MiB) is
// reported like a short one, without one stack frame per repeat.
TEST(SettingsTomlRobustness, LongRunsOfOneFaultAreReportedWithoutExhaustingTheStack) {
    // Each run is one fault with one message, however long it is. Code that called itself once per
    // repeated sign would need a million stack frames here.
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {"log_level = " + std::string(1000000, '=') + "\"x\"", "extra `=`, expected nothing"},
        {"idle_minutes = " + std::string(1000000, '+') + "1",
         "redundant numeric sign, expected nothing"},
        {"idle_minutes = " + std::string(1000000, '-') + "1",
         "redundant numeric sign, expected nothing"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(message_line(row.text), row.message) << row.text.substr(0, 20);
    }
}

// Mutated documents never crash the reader, and every report points inside the text.
TEST(SettingsTomlRobustness, MutatedDocumentsGiveAResultOrAReport) {
    Settings layer;
    layer.environment = "staging";
    layer.schedule = "mon-fri 09:00-17:00";
    layer.pinned_models = std::vector<std::string>{"a\"b", "c'd", "e\nf"};
    layer.fan_max_fraction = 0.85;
    layer.idle_minutes = 15;
    layer.local_api = false;
    // The appended table is sound TOML with a nested value, a float and a date for the edits to
    // damage. Since t is not a setting, even the unchanged document ends in a report.
    const std::string base = testing::must(write_settings_toml(layer)) +
                             "# comment\n[t]\nx = {a = [1, 2.5e3, 1979-05-27T07:32:00Z]}\n";
    // The two bytes of é are separate entries here, so an edit can insert half a character and
    // hand the reader invalid UTF-8.
    const std::string alphabet = "[]{}=,.\"'#\\\n\r\t _-+0123456789aeEfinxobtu\x01\x7f\xc3\xa9";
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The position may equal the size. An insertion then appends, while erasing and
            // overwriting have nothing to act on and are skipped.
            const std::size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
            }
        }
        const auto r = parse_settings_toml(text);
        if (r) continue;
        const auto* report = r.error().source_as<toml::TomlError>();
        ASSERT_NE(report, nullptr);
        // A report need not have a position. Where it has one, the start may equal the size of the
        // text, which is how a fault at the very end is marked.
        if (!report->span()) continue;
        EXPECT_LE(report->span()->start, text.size()) << text;
        EXPECT_NE(report->text().find("TOML parse error at line"), std::string::npos);
    }
}

}  // namespace
}  // namespace quil

namespace quil {
namespace {

// A document with many keys, headers, dotted keys and one large inline table. Read with a
// lookup that scans each table, or with every completed header shifting the entries behind it,
// it takes far longer than any test may run; as it is read, its time grows with its size.
TEST(SettingsTomlRobustness, ManyKeysAreReadInTimeProportionalToTheirNumber) {
    constexpr int k_plain = 80000;
    constexpr int k_nested = 10000;
    constexpr int k_headers = 20000;
    std::string text;
    for (int i = 0; i < k_plain; ++i)
        text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    for (int i = 0; i < k_nested; ++i)
        text += "dotted.k" + std::to_string(i) + " = 1\n";
    text += "inline = {";
    for (int i = 0; i < k_nested; ++i)
        text += (i == 0 ? "k" : ", k") + std::to_string(i) + " = 1";
    text += "}\n";
    // Each table is first made implicitly, then completed by its own header, which moves it
    // behind the others.
    for (int i = 0; i < k_headers; ++i)
        text += "[t" + std::to_string(i) + ".sub]\nx = 1\n";
    for (int i = 0; i < k_headers; ++i)
        text += "[t" + std::to_string(i) + "]\ny = 2\n";

    // The document is parsed without the settings layer, which would refuse these made-up keys.
    const auto doc = toml::parse_document(text);
    ASSERT_TRUE(doc) << testing::chain_of(doc);
    const toml::Table& root = doc->root;
    // Dotted keys share one table and the inline table is one entry, hence the 2: 80000 + 2 +
    // 20000 = 100002. The t tables stand behind them in the order of their completing headers, so
    // t0 is entry 80002 and t19999 is the last, 100001.
    ASSERT_EQ(root.entries().size(), std::size_t{k_plain + 2 + k_headers});
    EXPECT_EQ(root.entries()[k_plain - 1].first.text, "k" + std::to_string(k_plain - 1));
    EXPECT_EQ(root.find("k4242")->text, "4242");
    EXPECT_EQ(root.find("dotted")->table->entries().size(), std::size_t{k_nested});
    EXPECT_EQ(root.find("inline")->table->entries().size(), std::size_t{k_nested});
    for (const int i : {0, 7, k_headers - 1}) {
        const std::string name = "t" + std::to_string(i);
        const auto& [key, value] = root.entries()[k_plain + 2 + static_cast<std::size_t>(i)];
        EXPECT_EQ(key.text, name);
        // The lookup must lead to the very entry in the list. Moving a table without updating the
        // lookup would leave it pointing at a wrong place, and the checks below show that the move
        // lost neither sub nor y.
        EXPECT_EQ(root.find(name), &value);
        EXPECT_NE(value.table->find("sub"), nullptr);
        EXPECT_NE(value.table->find("y"), nullptr);
    }
}

// A stop asked for while a long document is read ends the reading with an error; a short one is
// never interrupted.
TEST(SettingsTomlRobustness, AStopEndsALongRead) {
    std::string text;
    for (int i = 0; i < 50000; ++i)
        text += "# a comment line\n";
    text += "log_level = \"info\"\n";

    int polls = 0;
    // The tenth question is the first one answered with a stop. The count of exactly 10 afterwards
    // shows that the reader asks repeatedly over the 850000 bytes of comments and not once more
    // after it was told to stop.
    const toml::StopCheck stop_at_tenth = [&] { return ++polls >= 10; };
    const auto stopped = parse_settings_toml(text, stop_at_tenth);
    EXPECT_EQ(testing::chain_of(stopped), "reading stopped\n");
    EXPECT_EQ(polls, 10);

    int never = 0;
    const auto read = parse_settings_toml(text, [&] { return ++never > 1000000; });
    ASSERT_TRUE(read) << testing::chain_of(read);
    EXPECT_EQ(read->log_level, "info");

    // The check says stop every time, yet one short line is still read in full, so a caller that
    // is shutting down can still load an ordinary small file.
    const auto small = parse_settings_toml("log_level = \"info\"", [] { return true; });
    EXPECT_TRUE(small) << testing::chain_of(small);
}

}  // namespace
}  // namespace quil
