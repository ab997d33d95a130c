// Fuzz target over what a sealed task holds: the input is the plaintext the registry pads and
// seals, sealed here to the device key as the registry does, so that open_sealed_task gets past
// the cryptography to the padding, the batch reader and the request id check. An opened batch
// then goes through the protected area's steps and its answer is sealed back; every reply must
// read back as JSON.
#include <cstddef>
#include <cstdint>
#include <array>
#include <span>
#include <string>

#include "sealing/base64url.hpp"
#include "sealing/hpke.hpp"
#include "sealing/sealed_payload.hpp"
#include "sealing/sealed_task.hpp"
#include "session/fuzz/batch_run.hpp"

namespace {

using namespace quil;
using fuzzing::require;

constexpr std::string_view k_request_id = "r-1";

fuzzing::BatchWorld& world() {
    static auto* w = new fuzzing::BatchWorld();
    return *w;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The registry's side of the exchange. Its ephemeral key is fixed, so the encapsulation is the
// same for every input and is made once; only the sealing of each plaintext is per input.
struct Sender {
    std::string enc;
    std::array<unsigned char, sealing::k_aead_key_size> key{};
    std::array<unsigned char, sealing::k_aead_nonce_size> nonce{};
};

const Sender& sender(const fuzzing::BatchWorld& w) {
    static const Sender* made = [&w] {
        const auto context = fuzzing::BatchWorld::context();
        const auto info = sealing::task_info(context.device_id, context.session_key.bytes());
        std::array<unsigned char, 32> ephemeral{};
        ephemeral.fill(0x22);
        auto encap = sealing::encap_with_ephemeral(w.device_key->public_key(), info, ephemeral);
        require(encap.has_value(), "encapsulation");
        auto* out = new Sender();
        out->enc = sealing::base64url_encode(encap->enc);
        out->key = encap->context.key;
        out->nonce = encap->context.current_nonce();
        return out;
    }();
    return *made;
}

// The frame the registry sends for this plaintext: HPKE base mode to the device key with the
// task's info, the first message of its context, the request id as additional data.
records::SealedTaskFrame seal(const fuzzing::BatchWorld& w, std::span<const unsigned char> plain) {
    const Sender& s = sender(w);
    auto ct = sealing::aead_seal(s.key, s.nonce, bytes_of(k_request_id), plain);
    require(ct.has_value(), "seal");
    records::SealedTaskFrame frame;
    frame.type = "sealed";
    frame.v = 1;
    frame.suite = std::string(sealing::k_suite_name);
    frame.request_id = std::string(k_request_id);
    frame.key_id = w.key_id;
    frame.enc = s.enc;
    frame.ct = sealing::base64url_encode(*ct);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::BatchWorld& w = world();
    const records::SealedTaskFrame frame = seal(w, {data, size});
    const auto context = fuzzing::BatchWorld::context();
    const sealing::SealKey key{*w.device_key, w.key_id};
    auto opened =
        sealing::open_sealed_task(key, frame, context, w.counters, sealing::null_event_log());
    if (!opened) {
        fuzzing::require_reply(opened.error());
        return 0;
    }
    require(opened->request_id == k_request_id, "opened under its own request id");
    sealing::ReplyBatch reply = fuzzing::run_batch(w, opened->batch);
    auto sealed = sealing::seal_response(reply, opened->request_id, opened->response_key, context);
    if (sealed) {
        fuzzing::require_json_text(
            records::json_frame_text(records::build_sealed_envelope_json(*sealed, std::nullopt)),
            "sealed answer frame is JSON");
    } else {
        fuzzing::require_reply(sealed.error());
    }
    return 0;
}
