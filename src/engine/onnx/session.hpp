// Sessions of the loaded inference runtime: their options (optimisation level, intra-op threads,
// execution provider), opening them from a file or from bytes, the tensors the text engines feed
// them, reading float outputs, and runtime failures as error values.
//
// ONNX Runtime fixes a session's intra-op threads, and whether they spin, when the session is
// made; the process's decision of compute threads (engine/core/compute_threads.hpp) is made per
// run. A model on the CPU with several threads is therefore opened twice, sharing its prepacked
// weights: a wide session on all its threads, whose idle workers spin while a run lasts and stop
// when it returns, for runs that are granted every thread; and a narrow one on the calling thread
// alone, for runs on a machine whose cores are taken. Between runs no worker spins.
//
// Thread-safety: a Session is used by one thread at a time (its engine's); options are built per
// session. Values and sessions release their runtime objects when dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/onnx/runtime.hpp"
#include "records/accelerator.hpp"

namespace quil::onnx {

// Takes the status (null means success) and releases it: its message as an error value.
[[nodiscard]] Error wrap_runtime_error(const OrtApi& api, OrtStatus* status);
// Success, or the status as wrap_runtime_error makes it.
[[nodiscard]] VoidResult check_status(const OrtApi& api, OrtStatus* status);

struct ValueRelease {
    void operator()(OrtValue* v) const;
};
// An owned runtime value (a tensor).
using ValuePtr = std::unique_ptr<OrtValue, ValueRelease>;

struct OptionsRelease {
    void operator()(OrtSessionOptions* o) const;
};
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsRelease>;

// Options in this order: optimisation level 3 (layout), max(threads, 1) intra-op threads (which,
// when there are several, spin during a run and stop when it returns), then the accelerator's
// provider (none for the CPU). A provider that cannot be registered fails the whole build with
// the runtime's message.
[[nodiscard]] Result<SessionOptionsPtr> session_options(const records::Accelerator& accelerator,
                                                        std::uint64_t threads);

struct ContainerRelease {
    void operator()(OrtPrepackedWeightsContainer* c) const;
};
using PrepackedPtr = std::unique_ptr<OrtPrepackedWeightsContainer, ContainerRelease>;

// One open model with its input and output names, in the graph's order.
class Session {
  public:
    // `session`: the only session, or the wide one when `narrow` is given (it computes on the
    // calling thread alone; `weights` holds what the two share and outlives both).
    Session(const OrtApi& api, OrtSession* session, std::vector<std::string> inputs,
            std::vector<std::string> outputs, OrtSession* narrow = nullptr,
            PrepackedPtr weights = nullptr, int threads = 1);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    [[nodiscard]] const std::vector<std::string>& input_names() const { return m_inputs; }
    [[nodiscard]] const std::vector<std::string>& output_names() const { return m_outputs; }
    [[nodiscard]] bool has_input(std::string_view name) const;
    [[nodiscard]] bool has_output(std::string_view name) const;

    // Runs with the named inputs and answers the named outputs in the order asked, on the wide
    // session when the run is granted every thread, else on the narrow one.
    [[nodiscard]] Result<std::vector<ValuePtr>> run(std::span<const char* const> input_names,
                                                    std::span<const OrtValue* const> inputs,
                                                    std::span<const char* const> output_names);
    [[nodiscard]] const OrtApi& api() const { return *m_api; }
    // The runtime's own handle (the wide session when there are two), for callers of the C
    // interface itself.
    [[nodiscard]] OrtSession* raw() const { return m_session; }
    // The intra-op threads of the wide session, and those the last run used.
    [[nodiscard]] int thread_limit() const { return m_threads; }
    [[nodiscard]] int threads_in_use() const { return m_in_use; }

  private:
    const OrtApi* m_api;
    OrtSession* m_session;
    OrtSession* m_narrow;
    PrepackedPtr m_weights;
    std::vector<std::string> m_inputs;
    std::vector<std::string> m_outputs;
    int m_threads;
    int m_in_use;
    std::uint64_t m_user;
};

// Opens the model file: fails with "cannot load PATH" over "File at `PATH` does not exist" when
// there is no file (the runtime is not asked), else over the runtime's message.
[[nodiscard]] Result<Session> build_session(const std::filesystem::path& model,
                                            const records::Accelerator& accelerator,
                                            std::uint64_t threads);
// The same from a model held in memory; a failure is the runtime's message.
[[nodiscard]] Result<Session> build_session_from_bytes(std::span<const std::uint8_t> model,
                                                       const records::Accelerator& accelerator,
                                                       std::uint64_t threads);

// Tensors over the caller's data, which must outlive them: int64 [1, n] token rows, float
// tensors of any shape, and a bool [1].
[[nodiscard]] Result<ValuePtr> int64_input_tensor(std::vector<std::int64_t>& values);
[[nodiscard]] Result<ValuePtr> float_tensor(std::span<float> data,
                                            std::span<const std::int64_t> shape);
[[nodiscard]] Result<ValuePtr> bool_tensor(bool& value);

// A float output: its dimensions and its values in row order.
struct FloatView {
    std::vector<std::int64_t> shape;
    std::span<const float> values;
};
// Fails with "NAME is not a float tensor" for any other value.
[[nodiscard]] Result<FloatView> read_floats(const OrtApi& api, const OrtValue* value,
                                            std::string_view name);

}  // namespace quil::onnx
