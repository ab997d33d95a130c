/*
 * Builds the paths by joining strings, from a default data folder and environment overrides.
 * Overriding the data folder moves the paths under it, but a variable for one particular path wins
 * over that. The watch and updates folders are not stored in Paths; they are derived from
 * public_dir on each call.
 */
#include "config/paths.hpp"

#include <optional>

#include "platform/process.hpp"

namespace quil {
namespace {

// A variable set to an empty string is treated as unset, so it cannot replace a default with an
// empty path.
std::optional<std::string> counting(const platform::Environment& env, std::string_view name) {
    auto v = env.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// When both are set, `a` wins; an empty `a` falls through to `b`.
std::optional<std::string> first_counting(const platform::Environment& env, std::string_view a,
                                          std::string_view b) {
    if (auto v = counting(env, a)) return v;
    return counting(env, b);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view component) {
    std::string out(base);
    // An empty base gets no slash, since that would turn a relative result into an absolute one.
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    return out;
}

Paths resolve_paths(const platform::Environment& env, std::string_view exe_folder) {
    const auto data_override = first_counting(env, "QUIL_DATA_DIR", "QL_DATA_DIR");
    const std::string data = data_override ? *data_override : std::string(k_default_data_dir);

    Paths p;
    p.config_file = counting(env, "QUIL_CONFIG_FILE").value_or(join_path(data, "config.toml"));
    p.secrets_dir = join_path(data, "secrets");
    p.state_dir = join_path(data, "state");
    p.models_dir =
        first_counting(env, "QUIL_MODELS_DIR", "QL_MODELS_DIR").value_or(join_path(data, "models"));
    if (auto logs = counting(env, "QUIL_LOG_DIR")) {
        p.logs_dir = *logs;
    } else {
        // Logs follow the data folder only when it is overridden: /srv/q gives /srv/q/logs.
        p.logs_dir = data_override ? join_path(data, "logs") : std::string(k_default_logs_dir);
    }
    p.runtime_dir =
        counting(env, "QUIL_RUNTIME_DIR")
            .value_or(join_path(join_path(platform::private_files_folder(exe_folder), "runtime"),
                                "x86_64"));
    p.public_dir = join_path(data, "public");
    return p;
}

Paths resolve_paths() {
    return resolve_paths(platform::process_environment(), platform::executable_folder());
}

namespace {

// A folder beside the public folder (inside it when it has no parent).
std::string beside_public(const Paths& paths, std::string_view name) {
    std::string_view pub = paths.public_dir;
    // Trailing slashes would hide the parent from rfind; a lone "/" is kept.
    while (pub.size() > 1 && pub.back() == '/')
        pub.remove_suffix(1);
    const auto slash = pub.rfind('/');
    if (slash == std::string_view::npos) return join_path(pub, name);
    // "/srv/q/public" gives "/srv/q/watch" for the name "watch"; "/public" has its slash at 0 and
    // needs the root spelled out, giving "/watch".
    return join_path(slash == 0 ? std::string_view("/") : pub.substr(0, slash), name);
}

}  // namespace

std::string watch_dir(const Paths& paths) {
    return beside_public(paths, "watch");
}

std::string updates_dir(const Paths& paths) {
    return beside_public(paths, "updates");
}

}  // namespace quil
