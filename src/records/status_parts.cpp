/*
 * Binds the small status records to their JSON form. The json_record overloads are told apart by
 * their tag argument and pair members with keys, marking a key as `field` or `defaulted` to settle
 * what happens when it is absent. Model states convert both ways through one word table, while
 * phase words have their own description. The read functions at the end add no logic: the type
 * they hand to json::read_next decides what is accepted.
 */
#include "records/status_parts.hpp"

namespace quil::records {

using json::defaulted;
using json::field;

namespace {

// The one table of the model states' words, in the enumeration's order.
constexpr std::string_view k_model_state_words[] = {"idle", "error"};

}  // namespace

// The enumerator's number is the index, so Idle (0) gives "idle" and Error (1) gives "error". A
// new state needs its word at the same position in the table.
std::string_view to_word(ModelState state) {
    return k_model_state_words[static_cast<std::size_t>(state)];
}

// Compares whole words exactly, so "Idle" or an empty text gives none. The index of the match is
// cast back to the state, which relies on the same order as to_word.
std::optional<ModelState> model_state_from_word(std::string_view word) {
    for (std::size_t i = 0; i < std::size(k_model_state_words); ++i) {
        if (k_model_state_words[i] == word) return static_cast<ModelState>(i);
    }
    return std::nullopt;
}

// The description is built on the first call and then shared, so the returned reference stays
// valid until the program ends.
const json::Record<UnfitModel>& json_record(json::Tag<UnfitModel>) {
    static const json::Record<UnfitModel> record("UnfitModel",
                                                 {
                                                     defaulted<&UnfitModel::model_id>("modelId"),
                                                     defaulted<&UnfitModel::reason>("reason"),
                                                 });
    return record;
}

const json::Record<Refusal>& json_record(json::Tag<Refusal>) {
    static const json::Record<Refusal> record(
        "Refusal", {
                       defaulted<&Refusal::code>("code"),
                       defaulted<&Refusal::rule>("rule"),
                       defaulted<&Refusal::model_id>("modelId"),
                       defaulted<&Refusal::candidates_tried>("candidatesTried"),
                       defaulted<&Refusal::detail>("detail"),
                       defaulted<&Refusal::unfit>("unfit"),
                   });
    return record;
}

const json::Record<BlockedModel>& json_record(json::Tag<BlockedModel>) {
    static const json::Record<BlockedModel> record(
        "BlockedModel", {
                            defaulted<&BlockedModel::model_id>("modelId"),
                            defaulted<&BlockedModel::until>("until"),
                        });
    return record;
}

// The keys use `field` here, unlike in PublicModel: an entry without one of its four plain texts
// is refused, while the optional members may be unset.
const json::Record<ModelStatus>& json_record(json::Tag<ModelStatus>) {
    static const json::Record<ModelStatus> record(
        "ModelStatus", {
                           field<&ModelStatus::model_id>("modelId"),
                           field<&ModelStatus::model_version>("modelVersion"),
                           field<&ModelStatus::task_type>("taskType"),
                           field<&ModelStatus::status>("status"),
                           field<&ModelStatus::runner>("runner"),
                           field<&ModelStatus::accelerator>("accelerator"),
                           field<&ModelStatus::sample_ms>("sampleMs"),
                           field<&ModelStatus::failure>("failure"),
                           field<&ModelStatus::context_tokens>("contextTokens"),
                       });
    return record;
}

const json::Record<PublicModel>& json_record(json::Tag<PublicModel>) {
    static const json::Record<PublicModel> record(
        "PublicModel", {
                           defaulted<&PublicModel::model_id>("modelId"),
                           defaulted<&PublicModel::status>("status"),
                           defaulted<&PublicModel::accelerator>("accelerator"),
                           defaulted<&PublicModel::task_type>("taskType"),
                           defaulted<&PublicModel::context_tokens>("contextTokens"),
                       });
    return record;
}

// The words stand in the order of Phase's enumerators, from Boot to Running; keep both lists in
// step.
const json::Words<Phase>& json_words(json::Tag<Phase>) {
    static const json::Words<Phase> words(
        "Phase", {"boot", "downloading", "loading", "sampling", "running"});
    return words;
}

// The optional in the requested type is what lets null through as no refusal.
Result<std::optional<Refusal>> read_refusal(json::Reader& reader) {
    return json::read_next<std::optional<Refusal>>(reader);
}

Result<std::vector<BlockedModel>> read_blocked_models(json::Reader& reader) {
    return json::read_next<std::vector<BlockedModel>>(reader);
}

Result<Phase> read_phase(json::Reader& reader) {
    return json::read_next<Phase>(reader);
}

}  // namespace quil::records
