// `doctor` on this machine: every key in its order, the settings or their error, the registry's
// health over pinned TLS against the simulator (an answer of any status, a refused chain, a
// registry that is down), and the text and JSON forms. The command succeeds whatever it finds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/doctor_command.hpp"
#include "cli_test_support.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "registry/pinned_world.hpp"

namespace quil::testing {
namespace {

// A machine for `doctor` with its own folders and a pretended user and environment, while the host
// and hardware readings are real. For that reason tests compare exact values only where the
// fixture decides them, and otherwise just the keys.
struct Doctor {
    TempDir dir;
    Paths paths;
    FakeAccounts accounts;
    MapEnvironment env;
    // Empty unless a test sets it; the report then gives the backend as "none".
    std::function<Result<records::GpuCompute>(const std::string&)> llama_probe;

    // User id 1000 is what makes "elevated" false. Only the state folder is created, so the models
    // and runtime folders are missing and the report has to cope with that.
    Doctor() {
        accounts.euid = 1000;
        paths.config_file = dir / "config.toml";
        paths.secrets_dir = dir / "secrets";
        paths.state_dir = dir / "state";
        paths.models_dir = dir / "models";
        paths.logs_dir = dir / "logs";
        paths.runtime_dir = dir / "runtime";
        paths.public_dir = dir / "public";
        ::mkdir(paths.state_dir.c_str(), 0700);
    }
    // Built anew on each call, so environment variables and a probe set after construction take
    // effect in the next report.
    cli::DoctorEnv doctor_env() const {
        return cli::DoctorEnv{env,    accounts, platform::system_host_info(), platform::system_info(),
                              nullptr, dir / "managed.plist", llama_probe};
    }
    // EXPECT is used because ASSERT works only in functions that return void. After a failure the
    // caller gets an empty value.
    json::Value report() const {
        auto r = cli::doctor_report(paths, doctor_env());
        EXPECT_TRUE(r) << r.error().chain_text();
        return r ? std::move(*r) : json::Value();
    }
    // Calls the command directly, without the command line, and turns its result into the same
    // CliRun form: status 0 or 1, with the error chain as standard error.
    CliRun run(bool json) const {
        StringOutput out;
        auto done = cli::run_doctor(json, out, paths, doctor_env());
        return {done ? 0 : 1, out.text_, done ? "" : done.error().chain_text()};
    }
};

// Keeps the order of the object, so comparing with a list checks the order of the keys as well as
// their presence. A value that is not an object gives an empty list.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    if (const json::Object* o = v.as_object()) {
        for (const auto& m : *o) out.push_back(m.key);
    }
    return out;
}

// Accepts the null pointer that get() gives for a missing key. "(absent)" is not valid JSON, so it
// cannot be mistaken for a real value.
std::string compact(const json::Value* v) {
    return v ? json::to_text(*v, json::Layout::Compact) : "(absent)";
}

TEST(Doctor, WithoutAnOperatorKeyEveryOtherKeyIsThere) {
    Doctor d;
    const json::Value report = d.report();
    // The list has config_error but neither config nor registryHealth: without usable settings
    // there is no registry to ask.
    EXPECT_EQ(keys_of(report),
              (std::vector<std::string>{"version", "os", "elevated", "paths", "config_error",
                                        "hardware", "runtimeVariants", "pinnedAnchors",
                                        "llamaRuntimes", "gpuCompute", "activity", "power"}));
    EXPECT_EQ(compact(report.get("version")), "\"0.7.5\"");
    EXPECT_EQ(compact(report.get("os")), "\"macos\"");
    EXPECT_EQ(compact(report.get("elevated")), "false");
    EXPECT_EQ(compact(report.get("paths")),
              "{\"config\":\"" + d.paths.config_file + "\",\"state\":\"" + d.paths.state_dir +
                  "\",\"models\":\"" + d.paths.models_dir + "\",\"runtime\":\"" +
                  d.paths.runtime_dir + "\",\"logs\":\"" + d.paths.logs_dir + "\"}");
    EXPECT_EQ(compact(report.get("config_error")),
              "\"no operator key configured — run `quillon-edge configure --operator-key <key>` "
              "(or set QUIL_OPERATOR_KEY / the management policy)\"");
    // The values differ from machine to machine, so only the names and their order are fixed.
    EXPECT_EQ(keys_of(*report.get("hardware")),
              (std::vector<std::string>{"os", "os_version", "arch", "cpu_model", "cpu_cores",
                                        "physical_cores", "total_memory_mb",
                                        "available_memory_mb", "free_storage_mb", "gpus",
                                        "device_type", "hostname_hash"}));
    // No runtime in the test's folder, and no llama.cpp probe: plainly nothing.
    EXPECT_EQ(compact(report.get("runtimeVariants")), "[]");
    EXPECT_EQ(compact(report.get("llamaRuntimes")), "[]");
    EXPECT_EQ(compact(report.get("gpuCompute")), "{\"backend\":\"none\",\"vramMb\":0,\"device\":\"\"}");
    EXPECT_TRUE(report.get("activity")->as_string()->starts_with("user_present="));
    EXPECT_EQ(keys_of(*report.get("power")), (std::vector<std::string>{"battery", "level", "ac"}));
}

// Where the file went wrong is said as `run` says it: the TOML report's line and column, with
// the marked line under the value in the text form.
TEST(Doctor, SettingsThatDoNotReadAreReportedNotFatal) {
    const struct {
        const char* name;
        std::string file;
        std::string where;
    } cases[] = {
        {"an unknown key", "project_id = \"p\"\nlog_levl = 1\n", "at line 2, column 1\n"},
        {"a syntax error", "project_id = \"p\"\n[broken\n", "at line 2, column "},
    };
    for (const auto& c : cases) {
        Doctor d;
        write_file(d.paths.config_file, c.file);
        const json::Value report = d.report();
        const std::string error = *report.get("config_error")->as_string();
        EXPECT_TRUE(error.starts_with("invalid config file " + d.paths.config_file +
                                      ": TOML parse error " + c.where))
            << c.name << ": " << error;
        EXPECT_FALSE(error.ends_with("\n")) << c.name;
        EXPECT_EQ(report.get("registryHealth"), nullptr) << c.name;

        const CliRun r = d.run(false);
        EXPECT_EQ(r.status, 0) << c.name;
        // Keys are right-aligned to 16 characters: config_error has 12, hence the four spaces.
        // With the colon and a space the value begins at column 18, so later lines of the value
        // are indented by 18 spaces.
        const auto at = r.out.find("\n    config_error: invalid config file ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.out;
        // at is the line end before the key, so the search starts one further on to find the end
        // of the config_error line itself.
        const auto next = r.out.find('\n', at + 1);
        EXPECT_EQ(r.out.substr(next + 1, 18), std::string(18, ' ')) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find("\n" + std::string(18, ' ') + "2 | "), std::string::npos)
            << c.name << "\n" << r.out;
    }
}

TEST(Doctor, TextAndJsonForms) {
    Doctor d;
    d.llama_probe = [](const std::string&) -> Result<records::GpuCompute> {
        return records::GpuCompute{"vulkan", 4096, "Test GPU"};
    };
    const CliRun text = d.run(false);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("         version: 0.7.5\n              os: macos\n"
                                     "        elevated: false\n           paths: {\"config\":"))
        << text.out;
    EXPECT_NE(text.out.find("\n      gpuCompute: {\"backend\":\"vulkan\",\"vramMb\":4096,"
                            "\"device\":\"Test GPU\"}\n"),
              std::string::npos)
        << text.out;
    // Twelve keys give twelve lines, because the missing-key error fits on one line. An error of
    // several lines, as in the test above, would raise the count.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 12);

    const CliRun json_run = d.run(true);
    ASSERT_EQ(json_run.status, 0);
    EXPECT_TRUE(json_run.out.starts_with("{\n  \"version\": \"0.7.5\",\n  \"os\": \"macos\",\n"))
        << json_run.out;
    EXPECT_TRUE(json_run.out.ends_with("\n}\n"));
}

TEST(Doctor, ThisMachineAsItsOwnProcessWouldSeeIt) {
    // The real environment's readings, with the test's folders.
    Doctor d;
    cli::DoctorEnv e;
    // Everything else in e keeps its default; this path is moved so that a management policy
    // installed on the machine is not read.
    e.managed_preferences_path = d.dir / "managed.plist";
    auto report = cli::doctor_report(d.paths, e);
    ASSERT_TRUE(report) << report.error().chain_text();
    const json::Value* hardware = report->get("hardware");
    ASSERT_TRUE(hardware);
    EXPECT_GT(*hardware->get("cpu_cores")->as_u64(), 0u);
    EXPECT_TRUE(hardware->get("free_storage_mb")->is_u64()) << "the models folder's parent volume";
    EXPECT_GE(*report->get("pinnedAnchors")->as_u64(), 1u);
}

// The tests share one simulator, and its trust setting is put back before each of them by SetUp.
class DoctorRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        world().trust_both();
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    // Opens one listener per name and remembers its port for the rest of the process. A second
    // call with the same name returns the first port and ignores tls and status, so a different
    // setup needs a different name.
    static int port(const std::string& name, nlohmann::json tls, int status) {
        static std::map<std::string, int> ports;
        if (!ports.count(name)) {
            ports[name] = world().sim().listen({{"name", name}, {"tls", std::move(tls)}});
            world().sim().fallback("GET", "/health", {{"status", status}, {"body", "x"}}, name);
        }
        return ports[name];
    }
    static json::Value health_with(const std::string& registry_url) {
        Doctor d;
        // The key is needed even though only the health is checked: without one the settings end
        // in config_error and the registry is not contacted.
        d.env.set("QUIL_OPERATOR_KEY", std::string(k_key));
        d.env.set("QUIL_REGISTRY_URL", registry_url);
        const json::Value report = d.report();
        EXPECT_TRUE(report.get("config")) << compact(report.get("config_error"));
        const json::Value* health = report.get("registryHealth");
        // Returned as a copy, because the pointer leads into report, which ends with this
        // function.
        return health ? *health : json::Value();
    }
};

TEST_F(DoctorRegistry, AnyAnswerIsAHealthyPinnedConnection) {
    for (const int status : {200, 404, 503}) {
        const int p = port("doctor-" + std::to_string(status), world().pinned_tls(), status);
        const std::string base = "https://registry.quillon.ai:" + std::to_string(p);
        // Even 404 and 503 give "ok": pinnedTls speaks of the connection, and the HTTP status is
        // passed on beside it.
        const json::Value health = health_with(base);
        EXPECT_EQ(compact(&health),
                  "{\"url\":\"" + base + "/health\",\"status\":" + std::to_string(status) +
                      ",\"pinnedTls\":\"ok\"}");
    }
}

TEST_F(DoctorRegistry, AChainOutsideThePinsIsAnErrorInTheReport) {
    // The listener would answer 200, so the error can come only from the certificate chain. The
    // result has no status, as no answer was accepted.
    const int p = port("doctor-other", world().other_tls(), 200);
    const std::string base = "https://registry.quillon.ai:" + std::to_string(p);
    const json::Value health = health_with(base);
    EXPECT_EQ(keys_of(health), (std::vector<std::string>{"url", "error"}));
}

TEST_F(DoctorRegistry, ARegistryThatIsDownStillEndsWell) {
    Doctor d;
    d.env.set("QUIL_OPERATOR_KEY", std::string(k_key));
    const std::string closed = closed_loopback_base();  // http://127.0.0.1:PORT
    d.env.set("QUIL_REGISTRY_URL", closed);
    const CliRun r = d.run(false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  registryHealth: {\"url\":\"" + closed + "/health\",\"error\":\""),
              std::string::npos)
        << r.out;
    // The settings themselves are valid, so config appears in place of config_error, with null for
    // what was not given and "[set]" for the key.
    EXPECT_NE(r.out.find("          config: {\"environment\":\"production\",\"registry\":\"" +
                         closed + "\",\"projectId\":null,\"custParams\":[null,null,null],"
                                  "\"resourcePolicy\":\"always\",\"operatorKey\":\"[set]\"}\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(k_key), std::string::npos);
}

}  // namespace
}  // namespace quil::testing
