// Fuzz target over the registration answer: read_register_response on the body, the decision,
// the refusal as the status explains it, and for an accepted answer what the node takes from it
// before it connects: the WebSocket address check, the connection settings, and for each assigned
// model its key, its folder names, each required file's place in that folder and its download
// addresses, its engine kind and its sample input. Nothing the registry names may lead outside
// the model's folder or to a plain-http download.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "engine/core/model_files.hpp"
#include "engine/engine.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lifecycle/model_files_step.hpp"
#include "lifecycle/registry_settings.hpp"
#include "models/model_files.hpp"
#include "registry/registration.hpp"
#include "session/session.hpp"
#include "status/refusal.hpp"

namespace {

using namespace quil;
using fuzzing::require;

void check_folder_name(const std::string& name) {
    require(!name.empty() && name != "." && name != "..", "a folder name of its own");
    require(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
            "one path component");
}

void check_model(const records::SlmConfig& model) {
    (void)lifecycle::model_key(model.model_id, model.model_version);
    const std::string dir = lifecycle::model_dir_name(model.model_id, model.model_version);
    check_folder_name(dir);
    check_folder_name(lifecycle::distinct_dir_name(model.model_id, model.model_version));
    const std::filesystem::path folder = std::filesystem::path("/models") / dir;
    for (const auto& file : model.required_files) {
        if (auto path = engine::check_model_file_name(folder, file.name)) {
            const std::string inside = path->lexically_normal().native();
            require(inside.starts_with(folder.native() + "/"), "a file inside the model's folder");
        }
        if (auto addresses = models::download_addresses(model, file.name)) {
            for (const auto& address : *addresses)
                require(address.starts_with("https://"), "downloads over https only");
        }
    }
    (void)engine::engine_kind_for(model.task_type, model.inference_framework,
                                  model.inference_kind);
    if (model.sample) (void)engine::parse_text_input(*model.sample);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto response = registry::read_register_response(fuzzing::as_text(data, size));
    if (!response) return 0;
    (void)registry::refusal_code(*response);
    registry::RegisterReply reply = registry::decide_registration(*response);
    if (auto* refused = std::get_if<registry::Refused>(&reply)) {
        records::Refusal refusal;
        refusal.code = refused->code;
        refusal.rule = refused->response.rule;
        refusal.model_id = refused->response.model_id;
        refusal.candidates_tried = refused->response.candidates_tried;
        if (refused->response.detail) refusal.detail = *refused->response.detail;
        const auto [explanation, hint] = status::explain_refusal(refusal);
        require(is_valid_utf8(explanation) && is_valid_utf8(hint), "the explanation is text");
    } else if (auto* accepted = std::get_if<registry::Accepted>(&reply)) {
        const auto& r = accepted->response;
        if (r.ws_url) (void)session::ws_address_refusal(*r.ws_url);
        if (r.config_settings) {
            if (const json::Value* c = lifecycle::find_connection_object(*r.config_settings))
                (void)lifecycle::read_connection_settings(c);
        }
        for (const auto& model : r.slm_config)
            check_model(model);
    }
    return 0;
}
