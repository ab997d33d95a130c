/*
 * Reads the registry's list of model descriptions, with one table that maps its JSON keys to the
 * fields of SlmConfig. The table is applied to each element of the list in turn.
 */
#include "records/slm_config.hpp"

namespace quil::records {

using json::defaulted;
using json::field;

const json::Record<SlmConfig>& json_record(json::Tag<SlmConfig>) {
    using C = SlmConfig;
    // `modelId` alone uses `field`, so an entry without it is an error; with `defaulted`, a
    // missing key leaves the field's empty value. {"modelId":"m"} is thus a complete entry, with
    // no files and no limits set.
    static const json::Record<SlmConfig> record(
        "SlmConfig", {
                         field<&C::model_id>("modelId"),
                         defaulted<&C::model_version>("modelVersion"),
                         defaulted<&C::task_type>("taskType"),
                         defaulted<&C::inference_framework>("inferenceFramework"),
                         defaulted<&C::inference_kind>("inferenceKind"),
                         defaulted<&C::model_type>("modelType"),
                         defaulted<&C::model_url>("modelUrl"),
                         defaulted<&C::model_repo_id>("modelRepoId"),
                         defaulted<&C::quantized>("quantized"),
                         defaulted<&C::quantization>("quantization"),
                         defaulted<&C::max_tokens>("maxTokens"),
                         defaulted<&C::size_bytes>("sizeBytes"),
                         defaulted<&C::required_files>("requiredFiles"),
                         defaulted<&C::sample>("sample"),
                         defaulted<&C::usecases>("usecases"),
                         defaulted<&C::max_input_tokens>("maxInputTokens"),
                         defaulted<&C::sample_latency_budget_ms>("sampleLatencyBudgetMs"),
                         defaulted<&C::dudo>("dudo"),
                     });
    return record;
}

// One bad entry fails the whole list, so a caller never gets a part of it. The reader belongs to
// the caller, who goes on with the rest of the answer after a success.
Result<std::vector<SlmConfig>> read_slm_config(json::Reader& reader) {
    return json::read_next<std::vector<SlmConfig>>(reader);
}

}  // namespace quil::records
