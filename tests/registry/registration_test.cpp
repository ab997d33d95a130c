// The registration document, the time zone text and the operator key's allowed addresses.
#include "registry/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "../fakes/fake_host_info.hpp"
#include "../fakes/map_environment.hpp"
#include "../fakes/temp_dir.hpp"

namespace quil::registry {
namespace {

// The path starts at QUIL_SOURCE_DIR, or at "." without that variable, so the tests then have to
// run from the source root.
std::string golden(const std::string& name) {
    const char* src = std::getenv("QUIL_SOURCE_DIR");
    return quil::testing::read_file(std::string(src != nullptr ? src : ".") +
                                    "/tests/registry/golden/" + name);
}

RegisterRequest full_request() {
    RegisterRequest r;
    r.device_id = "0b7c2f4e-1a2b-5c3d-8e9f-a0b1c2d3e4f5";
    r.env = "production";
    r.project_id = "proj-1";
    r.cust_param1 = "a";
    r.cust_param2 = "b";
    r.cust_param3 = "c";
    r.cached_models = {{"m1", "1.0.0"}};
    r.unfit_models = {{"m2", "2", "sample_too_slow"}};
    DeviceDescription& d = r.device;
    d.os_version = "Linux 12";
    d.device_type = "laptop";
    d.manufacturer = "Framework";
    d.cpu_cores = 8;
    d.total_memory_bytes = 17179869184ull + 1048575;  // rounds down to 16384 MiB
    d.timezone = "Europe/Berlin";
    d.battery_level = 0.75;
    d.battery_charging = false;
    d.available_memory_bytes = 858993459;  // 819.2 MiB: low
    d.free_storage_mb = 120000;
    d.delivery = "pkg";
    d.arch = "x86_64";
    d.benchmark_score = 4521;
    d.gpus = {{"Intel Iris Xe", "intel", 2048, "96 cores"},
              {"virtio display device 0x1050", "virtio", std::nullopt, std::nullopt}};
    d.accelerator = "cpu";
    d.accelerator_device = "Intel Iris Xe";
    d.resource_policy = "idle-only";
    d.gpu_compute = {"none", 0, ""};
    d.sealing =
        SealingOffer{"BPqR" + std::string(83, 'x'), "0123456789abcdef0123456789abcdef", "file"};
    d.key_storage = "file";
    d.hardening_applied = std::vector<std::string>{"deny-attach"};
    // An empty list is assigned here, whereas minimal_request leaves the field alone, so the two
    // golden files cover both cases.
    d.hardening_missing = std::vector<std::string>{};
    d.tamper = "none";
    d.identity = IdentityOffer{"3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b", true};
    return r;
}

// Also the starting point of SettingsPart, which relies on env being "develop" and on the
// cust_param fields being left alone.
RegisterRequest minimal_request() {
    RegisterRequest r;
    r.device_id = "d";
    r.env = "develop";
    // full_request keeps whatever a new RegisterRequest holds here; clearing it makes this
    // document show the field without a value.
    r.external_app_id.reset();
    DeviceDescription& d = r.device;
    d.os_version = "Linux 6.1";
    d.device_type = "desktop";
    d.cpu_cores = 2;
    d.total_memory_bytes = 2147483648ull;
    d.timezone = "UTC+00:00";
    // JSON has no number for NaN, so the golden file pins what the writer puts out for such a
    // level.
    d.battery_level = std::nan("");
    d.battery_charging = true;
    d.available_memory_bytes = 1073741824ull;  // exactly 1 GiB: not low
    d.delivery = "dev";
    d.arch = "x86_64";
    d.accelerator = "cpu";
    d.resource_policy = "always";
    d.gpu_compute = {"none", 0, ""};
    d.key_storage = "file";
    return r;
}

TEST(RegisterRequest, WrittenByteForByte) {
    EXPECT_EQ(write_register_request(full_request()), golden("register_request_full.json"));
    EXPECT_EQ(write_register_request(minimal_request()), golden("register_request_minimal.json"));
}

TEST(RegisterRequest, SettingsPart) {
    struct Case {
        ResourcePolicyKind policy;
        const char* word;
    } cases[] = {{ResourcePolicyKind::Always, "always"},
                 {ResourcePolicyKind::IdleOnly, "idle-only"},
                 {ResourcePolicyKind::Scheduled, "scheduled"}};
    for (const auto& c : cases) {
        ResolvedSettings settings;
        settings.resource_policy = c.policy;
        settings.project_id = "p";
        settings.cust_param2 = "two";
        // A fresh request for each row, starting at "always": the idle-only and scheduled rows
        // pass only if apply_settings replaces the word.
        RegisterRequest request = minimal_request();
        apply_settings(request, settings);
        const std::string text = write_register_request(request);
        EXPECT_NE(text.find(std::string(R"("resourcePolicy":")") + c.word + '"'),
                  std::string::npos);
        // The expected text runs from projectId straight to cust_param2 and on to app_id, so the
        // unset cust_param1 must be left out, not written as null, and cust_param3 must not
        // follow.
        EXPECT_NE(text.find(R"("env":"develop","projectId":"p","cust_param2":"two","app_id")"),
                  std::string::npos)
            << text;
    }
}

TEST(RegisterRequest, TimeZoneText) {
    using quil::testing::FakeHostInfo;
    using quil::testing::MapEnvironment;
    struct Case {
        const char* label;
        std::optional<std::string> tz;
        std::optional<std::string> link;
        // Seconds east of UTC, negative to the west. -(5 * 3600 + 30 * 60) = -19800 must read
        // UTC-05:30, so the sign has to be split off before the hours are taken: flooring -5.5
        // hours would give -6.
        std::int64_t offset;
        std::string expected;
    } cases[] = {
        {"TZ wins", "America/New_York", "/usr/share/zoneinfo/Europe/Berlin", 3600,
         "America/New_York"},
        {"empty TZ is still set", "", "/usr/share/zoneinfo/Europe/Berlin", 0, ""},
        {"TZ not UTF-8", std::string("\xff\xfe"), "/usr/share/zoneinfo/Europe/Berlin", 0,
         "Europe/Berlin"},
        {"relative link", std::nullopt, "../usr/share/zoneinfo/Asia/Kolkata", 0, "Asia/Kolkata"},
        {"first zoneinfo/ counts", std::nullopt, "/x/zoneinfo/posix/zoneinfo/UTC", 0,
         "posix/zoneinfo/UTC"},
        {"link elsewhere", std::nullopt, "/etc/my-zone", 7200, "UTC+02:00"},
        {"no link, west", std::nullopt, std::nullopt, -(5 * 3600 + 30 * 60), "UTC-05:30"},
        {"no link, east quarter", std::nullopt, std::nullopt, 5 * 3600 + 45 * 60, "UTC+05:45"},
        {"zero offset has a plus", std::nullopt, std::nullopt, 0, "UTC+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MapEnvironment env;
        // TZ is set only when the row has a value, which keeps an empty TZ (the result is empty)
        // apart from an absent one (the link decides, then the offset).
        if (c.tz) env.set("TZ", *c.tz);
        FakeHostInfo host;
        host.localtime = c.link;
        host.offset_seconds = c.offset;
        EXPECT_EQ(time_zone_text(env, host, Clock::SystemTime{}), c.expected);
    }
}

// The decision rests on the scheme and the exact host. The https rows pass with a host that is not
// loopback, and the scheme's case does not matter; the http rows pass only for the listed local
// names, in either case and with or without a port. The refused http rows put a local name where
// it is not the host: as the start of a longer name, as the user part before "@", or in the query.
// The IPv6 literal [::1] is refused as well, and so is a URL without a scheme.
TEST(RegisterRequest, OperatorKeyTravelsOnlyOverTlsOrToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://registry.quillon.ai/register", true},
        {"HTTPS://example.com/register", true},
        {"http://127.0.0.1:8080/register", true},
        {"http://localhost/register", true},
        {"http://LOCALHOST:1/register", true},
        {"http://host.docker.internal:9/register", true},
        {"http://host.containers.internal/register", true},
        {"http://localhost.example/register", false},
        {"http://localhost@example.com/register", false},
        {"http://example.com/?h=localhost", false},
        {"http://127.0.0.1.example.com/register", false},
        {"http://[::1]:8080/register", false},
        {"ftp://localhost/register", false},
        {"localhost/register", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_carry_operator_key(c.url), c.allowed) << c.url;
    }
}

}  // namespace
}  // namespace quil::registry
