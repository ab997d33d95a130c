/*
 * Builds the report as one JSON object, section by section, and prints it either as pretty JSON or
 * as aligned text. A check that goes wrong is written into the report as a value, such as
 * "config_error" or an "error" text, and the next section still runs. The settings resolved early
 * on are kept for the registry request at the very end, which is skipped without them. The
 * owner-presence reader is shared too: its power reading feeds both the hardware and the power
 * sections.
 */
#include "cli/doctor_command.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/version.hpp"
#include "service/host_facts.hpp"
#include "config/settings_resolution.hpp"
#include "config/settings_sources.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/onnx/runtime.hpp"
#include "lifecycle/resource_policy.hpp"
#include "records/json/writer.hpp"
#include "registry/http_client.hpp"
#include "registry/tls_settings.hpp"
#include "sealing/operator_key.hpp"
#include "service/startup_sequence.hpp"

namespace quil::cli {
namespace {

// Used both as the text to compare with and as the context to add, so the message never appears
// twice in one chain.
constexpr std::string_view k_cannot_build_client = "cannot build HTTP client";

// Keeps the key in the report when the setting is absent, with an empty JSON value in place of the
// text.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

json::Value config_json(const ResolvedSettings& s) {
    json::Object o;
    o.insert("environment", environment_word(s.environment));
    o.insert("registry", s.registry_url);
    o.insert("projectId", optional_text(s.project_id));
    // All three places are filled even when a parameter is unset, so a position in the array still
    // tells which parameter it is.
    json::Value::Array params{optional_text(s.cust_param1), optional_text(s.cust_param2),
                              optional_text(s.cust_param3)};
    o.insert("custParams", std::move(params));
    o.insert("resourcePolicy", resource_policy_word(s.resource_policy));
    // Resolved settings always hold a key; the key itself is never shown.
    o.insert("operatorKey", "[set]");
    return o;
}

// The registry's answer to GET /health over the pinned connection: any status is an answer.
Result<json::Value> registry_health(const ResolvedSettings& settings) {
    auto clients = registry::build_http_clients(settings);
    if (!clients) {
        // The error is moved out first, because both returns below pass it on.
        Error e = std::move(clients).error();
        if (e.plain_text() == k_cannot_build_client) return fail(std::move(e));
        return fail(std::move(e).context(std::string(k_cannot_build_client)));
    }
    const std::string url = settings.registry_url + "/health";
    registry::HttpRequest request;
    request.url = url;
    // Asks for zero bytes of the body whatever the status, since only the status is reported.
    request.keep_body = [](long) -> std::uint64_t { return 0; };
    json::Object o;
    o.insert("url", url);
    auto answer = clients->api->send(request);
    // A 404 or 500 also counts as "pinnedTls": "ok", because the answer had to come over the
    // pinned connection. Only a failed send takes the other branch, and it still returns a value,
    // so the rest of the report survives.
    if (answer) {
        o.insert("status", json::Value::from_u64(static_cast<std::uint64_t>(answer->status)));
        o.insert("pinnedTls", "ok");
    } else {
        o.insert("error", answer.error().plain_text());
    }
    return json::Value(std::move(o));
}

}  // namespace

Result<json::Value> doctor_report(const Paths& paths, const DoctorEnv& env) {
    json::Object report;
    report.insert("version", k_version);
    report.insert("os", "macos");
    // Effective user id 0 is root.
    report.insert("elevated", json::Value::boolean(env.accounts.effective_uid() == 0));
    {
        // Paths are plain bytes to the system, while JSON text must be valid Unicode, hence the
        // lossy conversion of each.
        json::Object p;
        p.insert("config", lossy_utf8(paths.config_file));
        p.insert("state", lossy_utf8(paths.state_dir));
        p.insert("models", lossy_utf8(paths.models_dir));
        p.insert("runtime", lossy_utf8(paths.runtime_dir));
        p.insert("logs", lossy_utf8(paths.logs_dir));
        report.insert("paths", std::move(p));
    }

    // Stays empty when loading or resolving fails. The registry check at the end depends on it.
    std::optional<ResolvedSettings> resolved;
    auto sources = load_settings_sources(paths.config_file, Settings{}, env.env,
                                         env.managed_preferences_path, env.accounts);
    if (!sources) {
        // With its causes: a file that does not parse says where, as `run` says it.
        report.insert("config_error", std::string(trim_text(sources.error().chain_text())));
    } else if (auto settings =
                   resolve_settings(std::move(*sources), paths, sealing::operator_key_store());
               !settings) {
        // Both failures use the same key, so a report holds either "config" or "config_error",
        // never both.
        report.insert("config_error", settings.error().chain_text());
    } else {
        // The JSON is made before the settings are moved away on the next line.
        report.insert("config", config_json(*settings));
        resolved = std::move(*settings);
    }

    // Owns the reader when the caller gave none. It lives at function scope because `presence` may
    // point into it and is used again for the idle time below.
    std::unique_ptr<platform::OwnerPresence> own_presence;
    const platform::OwnerPresence* presence = env.presence;
    if (presence == nullptr) {
        own_presence = lifecycle::make_machine_owner_presence();
        presence = own_presence.get();
    }
    // One reading serves the kind of computer and the power report below.
    const platform::PowerSource power = presence->read_power_source();
    report.insert("hardware", host_facts_json(detect_hardware(paths.models_dir, env.host,
                                                              env.system, "/proc/cpuinfo", power)));
    {
        // With no variant installed the key is still written, with an empty array.
        json::Value::Array variants;
        for (const records::RuntimeVariant v : onnx::installed_runtime_variants(paths.runtime_dir)) {
            variants.emplace_back(onnx::variant_name(v));
        }
        report.insert("runtimeVariants", std::move(variants));
    }
    // A failure here ends the whole report with an error instead of becoming an entry in it.
    QUIL_TRY(registry::PinnedTlsSettings pins,
             registry::build_pin_set(registry::TlsPinMode::Enforce, {}));
    report.insert("pinnedAnchors", json::Value::from_u64(pins.anchor_count));
    {
        json::Value::Array kinds;
        // Only the kind of each pair is reported; the folder is left out.
        for (const auto& [kind, folder] : engine::llama_device_kinds(paths.runtime_dir)) {
            kinds.emplace_back(kind);
        }
        report.insert("llamaRuntimes", std::move(kinds));
    }
    {
        // These values stand both when no probe is set and when the probe returns an error. The
        // test of `llama_probe` is needed because calling an empty std::function throws.
        records::GpuCompute gpu{"none", 0, ""};
        if (env.llama_probe) {
            if (auto found = env.llama_probe(paths.runtime_dir)) gpu = std::move(*found);
        }
        json::Object o;
        o.insert("backend", gpu.backend);
        o.insert("vramMb", json::Value::from_u64(gpu.vram_mb));
        o.insert("device", gpu.device);
        report.insert("gpuCompute", std::move(o));
    }
    {
        report.insert("activity", presence->read_user_idle().summary);
        json::Object o;
        o.insert("battery", json::Value::boolean(power.battery_known));
        // JSON has no NaN or infinity, so a level that is not finite is written as an empty value.
        o.insert("level", std::isfinite(power.battery_level)
                              ? json::Value::from_f64(power.battery_level)
                              : json::Value());
        o.insert("ac", json::Value::boolean(power.on_ac_power));
        report.insert("power", std::move(o));
    }
    // Comes last because it can block. Without resolved settings there is no address to ask, and
    // the "registryHealth" key is missing.
    if (resolved) {
        QUIL_TRY(json::Value health, registry_health(*resolved));
        report.insert("registryHealth", std::move(health));
    }
    return json::Value(std::move(report));
}

std::string doctor_lines(const json::Value& report) {
    std::string out;
    const json::Object* o = report.as_object();
    // Anything but an object gives an empty text.
    if (o == nullptr) return out;
    for (std::size_t i = 0; i < o->size(); ++i) {
        const auto& [key, value] = o->at(i);
        const std::string* text = value.as_string();
        // Texts are shown without JSON quotes. The 18 spaces put after each inner line break below
        // are the 16 key columns plus the two of ": ". A line break that ends the text gets no
        // indent.
        std::string shown = text ? *text : json::to_text(value, json::Layout::Compact);
        // A text of several lines (a TOML report with its marked line) stays under its value.
        for (std::size_t at = shown.find('\n'); at != std::string::npos && at + 1 < shown.size();
             at = shown.find('\n', at + 1))
            shown.insert(at + 1, 18, ' ');
        // The format below adds its own line break, so those at the end of the value would leave
        // blank lines.
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        // "registryHealth" has 14 characters and gets two spaces in front. A key longer than 16
        // would not be cut but would push its value to the right.
        out += fmt::format("{:>16}: {}\n", key, shown);
    }
    return out;
}

VoidResult run_doctor(bool json, Output& out, const Paths& paths, const DoctorEnv& env) {
    QUIL_TRY(json::Value report, doctor_report(paths, env));
    // The JSON text needs a final line break added; the lines from doctor_lines already end with
    // one.
    out.write(json ? json::to_text(report, json::Layout::Pretty) + "\n" : doctor_lines(report));
    return {};
}

}  // namespace quil::cli
