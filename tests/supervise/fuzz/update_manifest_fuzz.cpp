// Fuzz target over the signed update manifest. Each input is read twice by decide_update: as the
// body the update host sent (so the envelope, its base64 and the signature check see it), and as
// the manifest inside an envelope signed with the key the check trusts (so the manifest reader,
// the channel, the version gate, the pause, the rollout and the artifact see it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "supervise/signing_key.hpp"
#include "supervise/update_manifest.hpp"
#include "supervise/update_run.hpp"

namespace {

using namespace quil;
using fuzzing::require;

const testing::SigningKey& signing_key() {
    static const auto* key = new testing::SigningKey();
    return *key;
}

const std::string& public_key() {
    static const auto* key = new std::string(signing_key().public_text());
    return *key;
}

void decide(std::string_view body, const supervise::UpdateSettings& settings) {
    auto check = supervise::decide_update(body, public_key(), settings, "dev-a");
    if (!check) return;
    if (check->kind == supervise::UpdateCheck::Kind::Available) {
        require(!check->version.empty() || settings.pinned_version, "an update names its version");
        const std::string name = supervise::package_file_name(check->artifact.url);
        require(!name.empty() && name.find('/') == std::string::npos, "one file name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzing::as_text(data, size);
    supervise::UpdateSettings plain;
    supervise::UpdateSettings pinned;
    pinned.update_channel = "beta";
    pinned.pinned_version = "0.7.6";
    const std::string signed_input = signing_key().envelope(input);
    for (const auto* settings : {&plain, &pinned}) {
        decide(input, *settings);
        decide(signed_input, *settings);
    }
    return 0;
}
