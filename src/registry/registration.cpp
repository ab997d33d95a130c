/*
 * Builds the registration request as JSON, posts it to the registry and turns the HTTP exchange
 * into one reply value. register_device drives this: it checks the address with
 * may_carry_operator_key, writes the body with write_register_request and passes a complete 2xx
 * body through read_register_response to decide_registration. The request must be filled
 * beforehand; apply_settings and time_zone_text supply parts of it. The json_record tables tie the
 * keys of the answer to fields, and apart from them no state is kept between calls.
 */
#include "registry/registration.hpp"

#include <cmath>

#include "base/text.hpp"
#include "base/version.hpp"
#include "platform/locked_memory.hpp"

namespace quil::registry {
namespace {

// More than any real answer (settings and a model list); a larger one is refused unread.
constexpr std::uint64_t k_answer_cap = 4ull << 20;
// Enough bytes for the 200 characters a failure message quotes.
constexpr std::uint64_t k_failure_body_bytes = 800;
// Sizes in bytes are divided by this and rounded down, so 17179869184 bytes go out as 16384.
constexpr std::uint64_t k_mib = 1048576;

// The first `count` characters of a UTF-8 text; invalid bytes count as one replacement
// character each.
std::string first_characters(std::string_view bytes, std::size_t count) {
    std::string out;
    std::size_t i = 0;
    std::size_t taken = 0;
    while (i < bytes.size() && taken < count) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the expected length: 0xC3 shifted right by 5 is 6, so 2 bytes. A
        // stray continuation byte such as 0x80 fits no pattern and gives 0.
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xe  ? 3
                          : (b >> 3) == 0x1e ? 4
                                             : 0;
        // The bounds test comes first, so a sequence cut off at the end of the text is not taken
        // for a whole one. The validity check then catches what a lead byte cannot show, such as a
        // wrong continuation byte.
        if (len != 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // These three bytes are U+FFFD. Only one input byte is skipped, so E2 82 at the end of
            // the text gives two replacement characters.
            out += "\xEF\xBF\xBD";
            i += 1;
        }
        ++taken;
    }
    return out;
}

// Writes only the object; the caller must have written its key. Optional values that are unset,
// such as the free storage or a GPU's driver, are left out together with their key.
void write_device(json::Writer& w, const DeviceDescription& d) {
    w.begin_object();
    w.field_string("platform", "macos");
    w.field_string("dudoSdkType", k_client_kind);
    w.field_string("osVersion", d.os_version);
    w.field_string("deviceType", d.device_type);
    w.field_string("manufacturer", d.manufacturer);
    // An arch of "arm64" with 8 cores gives "arm64-8c".
    w.field_string("model", d.arch + "-" + std::to_string(d.cpu_cores) + "c");
    w.field_u64("cpuCores", d.cpu_cores);
    w.field_u64("totalMemoryMB", d.total_memory_bytes / k_mib);
    w.field_string("language", "en-US");
    w.field_string("timezone", d.timezone);
    w.field_f64("batteryLevel", d.battery_level);
    w.field_bool("batteryCharging", d.battery_charging);
    w.field_string("connectionType", "ethernet");
    w.field_u64("availMemMB", d.available_memory_bytes / k_mib);
    // True below 1 GiB; exactly 1073741824 available bytes is false.
    w.field_bool("lowMemory", d.available_memory_bytes < 1073741824ull);
    if (d.free_storage_mb) w.field_u64("freeStorageMB", *d.free_storage_mb);
    w.field_string("delivery", d.delivery);
    w.field_string("arch", d.arch);
    w.field_u64("benchmarkScore", d.benchmark_score);
    w.key("gpus");
    w.begin_array();
    for (const GpuEntry& g : d.gpus) {
        w.begin_object();
        w.field_string("name", g.name);
        w.field_string("vendor", g.vendor);
        if (g.vram_mb) w.field_u64("vramMb", *g.vram_mb);
        if (g.driver) w.field_string("driver", *g.driver);
        w.end_object();
    }
    w.end_array();
    w.field_string("accelerator", d.accelerator);
    if (d.accelerator_device) w.field_string("acceleratorDevice", *d.accelerator_device);
    w.field_string("resourcePolicy", d.resource_policy);
    json::write_field(w, "gpuCompute", d.gpu_compute);
    if (d.sealing) {
        w.key("sealing");
        w.begin_object();
        w.field_u64("v", 1);
        w.field_string("suite", k_sealing_suite);
        w.field_string("publicKey", d.sealing->public_key);
        w.field_string("keyId", d.sealing->key_id);
        w.field_string("keyStorage", d.sealing->key_storage);
        w.end_object();
    }
    w.key("security");
    w.begin_object();
    // The pinnedTls and sealedDelivery flags are constants of this client, while the fields after
    // them are taken from the description.
    w.field_bool("pinnedTls", true);
    w.field_bool("sealedDelivery", true);
    w.field_string("keyStorage", d.key_storage);
    json::write_field(w, "hardeningApplied", d.hardening_applied);
    json::write_field(w, "hardeningMissing", d.hardening_missing);
    json::write_field(w, "tamper", d.tamper);
    w.end_object();
    w.key("transport");
    w.begin_object();
    w.field_bool("sessionHeader", true);
    w.field_bool("sealedFrames", true);
    w.end_object();
    if (d.identity) {
        w.key("identity");
        w.begin_object();
        w.field_string("instance", d.identity->instance);
        w.field_bool("reset", d.identity->reset);
        w.end_object();
    } else {
        // Unlike sealing, whose key is left out when unset, a missing identity is stated as an
        // explicit null.
        w.field_null("identity");
    }
    w.end_object();
}

}  // namespace

std::string sdk_version_text() {
    return std::string(k_client_kind) + "-" + std::string(k_version);
}

// Overwrites these fields whatever they held, so it must run before write_register_request and
// after anything else that fills them with defaults.
void apply_settings(RegisterRequest& request, const ResolvedSettings& settings) {
    request.project_id = settings.project_id;
    request.cust_param1 = settings.cust_param1;
    request.cust_param2 = settings.cust_param2;
    request.cust_param3 = settings.cust_param3;
    // There is no default case: a policy kind added to the enum without a case here would leave
    // the earlier word in place.
    switch (settings.resource_policy) {
        case ResourcePolicyKind::Always:
            request.device.resource_policy = "always";
            break;
        case ResourcePolicyKind::IdleOnly:
            request.device.resource_policy = "idle-only";
            break;
        case ResourcePolicyKind::Scheduled:
            request.device.resource_policy = "scheduled";
            break;
    }
}

// The order of the calls is the order of the keys in the text. Both model lists are written even
// when empty, while an unset project id or customer parameter leaves its key out.
std::string write_register_request(const RegisterRequest& r) {
    std::string out;
    out.reserve(2048);
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("deviceId", r.device_id);
    w.field_string("sdkVersion", sdk_version_text());
    w.field_string("env", r.env);
    if (r.project_id) w.field_string("projectId", *r.project_id);
    if (r.cust_param1) w.field_string("cust_param1", *r.cust_param1);
    if (r.cust_param2) w.field_string("cust_param2", *r.cust_param2);
    if (r.cust_param3) w.field_string("cust_param3", *r.cust_param3);
    w.field_string("app_id", k_app_id);
    w.field_string("app_name", k_app_name);
    w.field_optional_string("external_app_id", r.external_app_id);
    w.key("cachedModels");
    w.begin_array();
    for (const CachedModelEntry& m : r.cached_models) {
        w.begin_object();
        w.field_string("modelId", m.model_id);
        w.field_string("modelVersion", m.model_version);
        w.end_object();
    }
    w.end_array();
    w.key("unfitModels");
    w.begin_array();
    for (const UnfitModelEntry& m : r.unfit_models) {
        w.begin_object();
        w.field_string("modelId", m.model_id);
        w.field_string("modelVersion", m.model_version);
        w.field_string("reason", m.reason);
        w.end_object();
    }
    w.end_array();
    w.key("device");
    write_device(w, r.device);
    w.end_object();
    return out;
}

std::string time_zone_text(const platform::Environment& env, const platform::HostInfo& host,
                           Clock::SystemTime now) {
    // A TZ value that is not valid UTF-8 is passed over, since the result is meant for a JSON
    // text; the link is tried next.
    if (auto tz = env.get("TZ"); tz && is_valid_utf8(*tz)) return *tz;
    if (auto link = host.localtime_link()) {
        constexpr std::string_view k_marker = "zoneinfo/";
        const auto at = link->find(k_marker);
        // A target ending in "zoneinfo/Europe/Berlin" gives "Europe/Berlin". A link without the
        // marker falls through to the offset.
        if (at != std::string::npos) return link->substr(at + k_marker.size());
    }
    const std::int64_t offset = host.utc_offset_seconds(now);
    // The sign is taken off before dividing, so hours and minutes are both positive: -19800
    // seconds gives 330 minutes, then 05 and 30, hence "UTC-05:30". Seconds beyond a whole minute
    // are dropped.
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("UTC{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

const json::Record<SealingAck>& json_record(json::Tag<SealingAck>) {
    // A function-local static is built once, even when several threads arrive first together, and
    // the returned reference stays valid until the process ends.
    static const json::Record<SealingAck> record(
        "SealingAck", {
                          json::defaulted<&SealingAck::accepted>("accepted"),
                          json::defaulted<&SealingAck::suite>("suite"),
                          json::defaulted<&SealingAck::key_id>("keyId"),
                      });
    return record;
}

const json::Record<TransportAck>& json_record(json::Tag<TransportAck>) {
    static const json::Record<TransportAck> record(
        "TransportAck", {
                            json::defaulted<&TransportAck::session_header>("sessionHeader"),
                        });
    return record;
}

const json::Record<RegisterResponse>& json_record(json::Tag<RegisterResponse>) {
    // The refusal code can arrive under reason, code, errorCode or inside error; refusal_code
    // settles which one counts.
    static const json::Record<RegisterResponse> record(
        "RegisterResponse",
        {
            json::defaulted<&RegisterResponse::status>("status"),
            json::defaulted<&RegisterResponse::session_key>("sessionKey"),
            json::defaulted<&RegisterResponse::ws_url>("wsUrl"),
            json::defaulted<&RegisterResponse::config_settings>("configSettings"),
            json::defaulted<&RegisterResponse::slm_config>("slmConfig"),
            json::defaulted<&RegisterResponse::sealing>("sealing"),
            json::defaulted<&RegisterResponse::transport>("transport"),
            json::defaulted<&RegisterResponse::reason>("reason"),
            json::defaulted<&RegisterResponse::code>("code"),
            json::defaulted<&RegisterResponse::error_code>("errorCode"),
            json::defaulted<&RegisterResponse::error>("error"),
            json::defaulted<&RegisterResponse::rule>("rule"),
            json::defaulted<&RegisterResponse::detail>("detail"),
            json::defaulted<&RegisterResponse::model_id>("modelId"),
            json::defaulted<&RegisterResponse::device_id>("deviceId"),
            json::defaulted<&RegisterResponse::candidates_tried>("candidatesTried"),
        });
    return record;
}

Result<RegisterResponse> read_register_response(std::string_view body) {
    // The registry answers with an object; the positional array form that stored records
    // accept would let an answer whose values merely line up pass as an acceptance.
    json::Reader r(body);
    if (r.peek_token() != '{') {
        r.fail_invalid_type(json_record(json::Tag<RegisterResponse>{}).expected());
        return fail(r.take_error());
    }
    RegisterResponse out;
    // finish() is asked only after a good read and turns down anything but white space behind the
    // object, so two objects in a row fail.
    if (!json::Codec<RegisterResponse>::read(r, out) || !r.finish()) return fail(r.take_error());
    return out;
}

// Presence decides, not content: an empty reason beside a code of "x" gives the empty text, not
// "x".
std::optional<std::string> refusal_code(const RegisterResponse& r) {
    if (r.reason) return r.reason;
    if (r.code) return r.code;
    if (r.error_code) return r.error_code;
    // An error that is itself a text or a number is not taken as a code.
    if (r.error && r.error->is_object()) {
        if (const json::Value* code = r.error->get("code"); code != nullptr && code->is_string()) {
            return *code->as_string();
        }
    }
    return std::nullopt;
}

RegisterReply decide_registration(RegisterResponse response) {
    // Copied out first, because the response is moved into the reply below.
    std::optional<std::string> code = refusal_code(response);
    if (response.status == "ok" && code && !code->empty()) {
        return Refused{std::move(response), std::move(*code)};
    }
    if (response.ws_url && !response.ws_url->empty()) return Accepted{std::move(response)};
    // Reached without a usable wsUrl. A code that is present but empty is passed on empty; only an
    // absent one becomes "register_refused".
    return Refused{std::move(response), code ? std::move(*code) : std::string("register_refused")};
}

bool may_carry_operator_key(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    // URL schemes are case-insensitive, so "HTTPS" must count as "https".
    const std::string scheme = lowered(url.substr(0, scheme_end));
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string_view authority = url.substr(scheme_end + 3);
    // The path, query and fragment go first, so that an "@" or ":" inside them cannot be read as
    // part of the authority.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" ends the user info: in "localhost@other" the host is "other", and judging the
    // part before it would accept the wrong host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        // The brackets stay on, so an IPv6 literal equals none of the accepted names. Without a
        // closing bracket npos + 1 wraps to 0, which gives an empty host that is turned down as
        // well.
        host = authority.substr(0, authority.find(']') + 1);
    } else {
        // Drops the port: "localhost:8080" is judged as "localhost".
        host = authority.substr(0, authority.find(':'));
    }
    return is_plain_traffic_host(host);
}

bool is_plain_traffic_host(std::string_view host) {
    const std::string h = lowered(host);
    return h == "127.0.0.1" || h == "localhost" || h == "host.docker.internal" ||
           h == "host.containers.internal";
}

RegisterReply register_device(const HttpClient& client, std::string_view base,
                              std::string_view operator_key, const RegisterRequest& request,
                              DiagnosticSink& diagnostics, std::stop_token stop) {
    HttpRequest http;
    http.method = "POST";
    http.url = std::string(base) + "/register";
    report(diagnostics, LogLevel::Info, k_registry_target, "registering",
           {{"url", http.url}, {"device_id", request.device_id}, {"env", request.env}});
    // Tests the full address with "/register" appended, the same text the request carries, and
    // does so before the key is placed in the request.
    if (!may_carry_operator_key(http.url)) {
        return Failed{
            "register request failed: refusing to send the operator key over plain "
            "HTTP to a host that is not a loopback name",
            std::nullopt};
    }
    http.headers = {{"content-type", "application/json"}};
    // A key that is not valid UTF-8 is replaced by an empty header value; the request still goes
    // out and the registry's answer decides.
    http.secret_headers.push_back({std::string(k_operator_key_header), is_valid_utf8(operator_key)
                                                                           ? operator_key
                                                                           : std::string_view()});
    http.body = write_register_request(request);
    http.time_limit = std::chrono::seconds(30);
    http.secret_body = true;
    // Chooses by status how much of the body to keep: nothing for 401 and 403, whose reply holds
    // only the status, up to 4194304 bytes for a success, and otherwise 800, which is 200
    // characters of at most 4 bytes.
    http.keep_body = [](long status) -> std::uint64_t {
        if (status == 401 || status == 403) return 0;
        if (status >= 200 && status <= 299) return k_answer_cap;
        return k_failure_body_bytes;
    };

    auto sent = client.send(http, std::move(stop));
    if (!sent) return Failed{"register request failed: " + sent.error().chain_text(), std::nullopt};
    HttpResponse& answer = *sent;
    // The answer carries the session key: overwrite it once read.
    struct Wipe {
        std::string& text;
        // Runs on every return below, after the reply has been built, so text quoted from the body
        // is copied before it is overwritten. The capacity is used rather than the size, to cover
        // bytes behind the present end of the text.
        ~Wipe() { platform::secure_zero(text.data(), text.capacity()); }
    } wipe{answer.body};

    const long status = answer.status;
    // Must come before the general test for a status outside 2xx, which would match these two as
    // well and turn them into Failed.
    if (status == 401 || status == 403) return AuthRejected{status};
    if (status < 200 || status > 299) {
        return Failed{
            "register HTTP " + std::to_string(status) + ": " + first_characters(answer.body, 200),
            status};
    }
    // A cut body is not parsed at all. It gets the same fixed message as one that fails to parse,
    // and the parser's own error text is not passed on.
    if (answer.body_cut) return Failed{"malformed_response", status};
    auto parsed = read_register_response(answer.body);
    if (!parsed) return Failed{"malformed_response", status};
    return decide_registration(std::move(*parsed));
}

}  // namespace quil::registry
