// Small records that appear inside the status files and the crash ledger: the registry's
// refusal, blocked models, the ledger's phase word, and the model entries of both status views.
//
// Each has the JSON form fixed by its record description (key order = writing order = array
// form order); unknown keys are skipped. Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"

namespace quil::records {

// A model found unfit for this machine, with the reason. Every key defaults to the empty text.
struct UnfitModel {
    std::string model_id;
    std::string reason;
    friend bool operator==(const UnfitModel&, const UnfitModel&) = default;
};

// Why the registry declined this computer. No key is required: {} is a valid Refusal.
struct Refusal {
    std::string code;
    std::optional<std::string> rule;
    std::optional<std::string> model_id;
    std::optional<std::uint64_t> candidates_tried;
    json::Value detail;  // unchanged from the registry's answer; null when there is none
    std::vector<UnfitModel> unfit;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A model held back after repeated crashes until `until` (a text written and read unchanged).
struct BlockedModel {
    std::string model_id;
    std::string until;
    friend bool operator==(const BlockedModel&, const BlockedModel&) = default;
};

// The step that the crash ledger's phase marker records.
enum class Phase { Boot, Downloading, Loading, Sampling, Running };

// Where a model of the model table stands: loaded and sampled, ready for tasks, or not.
enum class ModelState { Idle, Error };

// The state's word ("idle", "error") as status.json, the hello frame, the readiness report and
// the local API carry it.
[[nodiscard]] std::string_view to_word(ModelState state);
// The state a word names; none for any other word.
[[nodiscard]] std::optional<ModelState> model_state_from_word(std::string_view word);

// An entry of the full status view's model list: four required texts, five optional values.
struct ModelStatus {
    std::string model_id;
    std::string model_version;
    std::string task_type;
    std::string status;  // a ModelState's word; kept as read, whatever the word
    std::optional<std::string> runner;
    std::optional<std::string> accelerator;
    std::optional<std::uint64_t> sample_ms;
    std::optional<std::string> failure;
    std::optional<std::uint32_t> context_tokens;
    friend bool operator==(const ModelStatus&, const ModelStatus&) = default;

    [[nodiscard]] std::optional<ModelState> state() const { return model_state_from_word(status); }
    [[nodiscard]] bool idle() const { return state() == ModelState::Idle; }
    void set_state(ModelState s) { status = to_word(s); }
};

// An entry of the public status view's model list; every key has a value when missing.
struct PublicModel {
    std::string model_id;
    std::string status;
    std::optional<std::string> accelerator;
    std::string task_type;
    std::optional<std::uint32_t> context_tokens;
    friend bool operator==(const PublicModel&, const PublicModel&) = default;
};

const json::Record<UnfitModel>& json_record(json::Tag<UnfitModel>);
const json::Record<Refusal>& json_record(json::Tag<Refusal>);
const json::Record<BlockedModel>& json_record(json::Tag<BlockedModel>);
const json::Record<ModelStatus>& json_record(json::Tag<ModelStatus>);
const json::Record<PublicModel>& json_record(json::Tag<PublicModel>);
const json::Words<Phase>& json_words(json::Tag<Phase>);

// The value of a `refusal` key: null gives no refusal.
[[nodiscard]] Result<std::optional<Refusal>> read_refusal(json::Reader& reader);
// The value of a `blockedModels` key: a JSON array (null is refused).
[[nodiscard]] Result<std::vector<BlockedModel>> read_blocked_models(json::Reader& reader);
// The value of a marker's `phase` key: the word, or {"word": null}.
[[nodiscard]] Result<Phase> read_phase(json::Reader& reader);

}  // namespace quil::records
