// Shared pieces of the in-process start-up tests: a service's folders in a temporary folder,
// the fakes a ServiceEnv is built from, start-up operations that record their calls, and the
// trace lines written since a point in the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_privileges.hpp"
#include "fakes/fake_system_info.hpp"
#include "fakes/map_environment.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "records/public_status.hpp"
#include "service/service_env.hpp"
#include "service/startup_services.hpp"

namespace quil::testing {

// The operator key the start-up tests store and expect back.
inline constexpr std::string_view k_key = "quil-key-0123456789abcdef";

// The public status file the start-up wrote, if it reads.
inline std::optional<records::PublicStatus> public_status(const Paths& paths) {
    // A file that does not parse gives an empty optional, so a test can assert on its presence
    // before looking at the fields.
    auto s = records::read_public_status(read_file(join_path(paths.public_dir, "status.json")));
    if (!s) return std::nullopt;
    return std::move(*s);
}

// One trace for the whole test binary, however many of its files include this.
inline ::testing::Environment* const g_startup_trace =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

// The trace lines (messages only, without time and process) written after construction.
class TraceSince {
  public:
    // Remembers the trace's present length in bytes, so it must be constructed before the action
    // under test. A later instance leaves out what earlier actions wrote.
    TraceSince() : m_offset(ProcessTraceEnvironment::contents().size()) {}
    [[nodiscard]] std::vector<std::string> messages() const {
        // The trace is read afresh at each call, so lines written in the meantime appear. It may
        // only grow: substr throws if the text has become shorter than the offset.
        const std::string text = ProcessTraceEnvironment::contents().substr(m_offset);
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            // A last line without its newline still counts as a line.
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(start, nl - start);
            const auto close = line.find("] ");
            // Cuts after the first "] ", so a later one inside the message stays, as in a list of
            // file names. A line without that mark is kept whole.
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
            start = nl + 1;
        }
        return out;
    }
    // The whole message must be equal; for a part of one, use count_containing.
    [[nodiscard]] bool has(std::string_view message) const {
        for (const auto& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }
    [[nodiscard]] std::size_t count_containing(std::string_view needle) const {
        std::size_t n = 0;
        // Counts messages, not occurrences: a message that holds the text twice adds one.
        for (const auto& m : messages())
            n += m.find(needle) != std::string::npos;
        return n;
    }

  private:
    std::size_t m_offset;
};

// A data folder of its own and everything a ServiceEnv needs, as fakes. Not administrator
// unless the test says so (the test process itself may be root: nothing is handed over).
struct ServiceWorld {
    // Declared first because the terminal's path and descriptor below are initialised from it, and
    // members are initialised in the order of their declaration. It is also destroyed last.
    TempDir dir;
    FakeClock clock;
    FakeAccounts accounts;
    FakePrivileges privileges;
    FakeSystemInfo system;
    MapEnvironment env;
    std::string terminal_path = dir / "terminal.txt";
    // A real file stands in for the terminal, so a test can read back what was printed. O_CLOEXEC
    // keeps child processes from inheriting it.
    int terminal_fd = ::open(terminal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Read when stored_key_problem is called, so a test can set it after service_env().
    std::optional<std::string> key_note;

    ServiceWorld() {
        // The same id as the service account's below, so by default the process already counts as
        // that account.
        accounts.euid = 1000;
        accounts.users["_quillonedge"] = platform::Account{1000, 1000};
        system.version = "14.5";
        // These three variables keep the data, logs and runtime files inside the temporary folder,
        // away from a real installation.
        env.set("QUIL_DATA_DIR", dir / "data");
        env.set("QUIL_LOG_DIR", dir / "logs");
        env.set("QUIL_RUNTIME_DIR", dir / "runtime");
    }
    ~ServiceWorld() { ::close(terminal_fd); }

    // Resolved anew at each call, so a change to env made by a test takes effect.
    [[nodiscard]] Paths paths() const { return resolve_paths(env, dir / "bin"); }
    // The key problem callback holds this world's address, so the world must outlive the
    // ServiceEnv and stay where it is.
    [[nodiscard]] ServiceEnv service_env() const {
        return ServiceEnv{
            .clock = clock,
            .env = env,
            .accounts = accounts,
            .privileges = privileges,
            .system = system,
            .exe_folder = dir / "bin",
            .managed_preferences_path = dir / "managed.plist",
            .operator_key_store = read_operator_key_file,
            .stored_key_problem = [this] { return key_note; },
            .terminal_fd = terminal_fd,
        };
    }
    [[nodiscard]] std::string terminal() const { return read_file(terminal_path); }
    void write_config(std::string_view toml) {
        // The folder has to exist first, since a test calls this before the start-up has made any.
        std::filesystem::create_directories(dir / "data");
        write_file(paths().config_file, toml);
    }
    void store_operator_key(std::string_view key) {
        // Makes the whole path to the secrets folder, data folder included, before the sequence
        // creates its own.
        std::filesystem::create_directories(paths().secrets_dir);
        write_file(join_path(paths().secrets_dir, "operator.key"), key);
    }
};

// Start-up operations that answer what the test sets and record the order of their calls.
struct RecordingServices {
    std::vector<std::string> calls;
    // The names that can fail are identity, accelerator, runtime and clients; the other operations
    // record their call and succeed.
    std::optional<std::string> fail_at;  // the call that fails
    // Twice as many logical as physical cores, so a test can tell which count the task slots were
    // based on: 4, not 8.
    HostFacts hardware = [] {
        HostFacts f;
        f.cpu_model = "Test CPU";
        f.cpu_cores = 8;
        f.physical_cores = 4;
        f.total_memory_mb = 16384;
        f.gpus = {{"Test GPU", "acme", std::nullopt, std::nullopt}};
        return f;
    }();
    // Empty means that no usable GPU was found.
    std::optional<LlamaSelected> llama;

    // The operations hold this object's address and read its fields when called. It must therefore
    // outlive the table, and changes to fail_at or llama made later still count.
    [[nodiscard]] StartupServices table() {
        StartupServices s;
        // Records the name before deciding, so a failing call is still the last entry in calls. An
        // empty fail_at equals no name.
        const auto failing = [this](const char* name) -> std::optional<Error> {
            calls.push_back(name);
            if (fail_at == name) return format_error("{} broke", name);
            return std::nullopt;
        };
        // Captures by copy because failing is a local of table() and is gone by the time the
        // operation runs; the copy still points to this object.
        s.load_or_create_identity = [=](const Paths&, bool) -> Result<LoadedIdentity> {
            if (auto e = failing("identity")) {
                return fail(
                    std::move(*e).context(std::string(failure_reason(FailureKey::DeviceKey))));
            }
            LoadedIdentity id;
            id.device_id = "device-1";
            id.key_id = "key-1";
            id.key_storage = "file";
            id.fallback_reasons = {"no keychain"};
            // Any non-null pointer will do: the protected area fake checks only whether a key is
            // present.
            id.device_key = std::make_shared<int>(7);
            return id;
        };
        s.detect_hardware = [this](const std::string&) {
            calls.push_back("hardware");
            return hardware;
        };
        s.cpu_speed_kernel = [this] {
            calls.push_back("speed");
            return std::uint64_t{1234};
        };
        s.accelerator_probe = [=](const std::string&, const std::string&,
                                  const std::vector<GpuInfo>&,
                                  const ResolvedSettings&) -> Result<Selection> {
            // Returned without a failure reason, unlike the identity error, so that the sequence
            // has to supply its own.
            if (auto e = failing("accelerator")) return fail(std::move(*e));
            return Selection{};
        };
        s.llama_probe = [this](const std::string&) {
            calls.push_back("llama");
            return llama;
        };
        s.remember_runtime_selection = [this](const LlamaSelected&) {
            calls.push_back("remember");
        };
        s.load_onnx_runtime = [=](const std::string&, records::RuntimeVariant) -> VoidResult {
            if (auto e = failing("runtime")) return fail(std::move(*e));
            return {};
        };
        s.build_http_clients = [=](const ResolvedSettings&) -> Result<registry::HttpClients> {
            if (auto e = failing("clients")) return fail(std::move(*e));
            registry::HttpClients clients;
            clients.anchor_count = 3;
            return clients;
        };
        s.spawn_protected_area = [this](const Selection&, std::uint64_t,
                                        const LoadedIdentity& identity,
                                        const registry::HttpClients&) -> Result<ProtectedArea> {
            // Puts the key's presence into the recorded name, so the list of calls also shows
            // whether the key reached this operation.
            calls.push_back(identity.device_key ? "protected area with key"
                                                : "protected area without key");
            return ProtectedArea{};
        };
        s.start_liveness = [this](const std::string&, RuntimeTick, const Clock&,
                                  const platform::SystemInfo&) {
            calls.push_back("liveness");
            // An empty thread has nothing to stop or join, so no background work outlives the
            // test.
            return std::jthread();
        };
        return s;
    }
};

}  // namespace quil::testing
