/*
 * Builds ONNX Runtime sessions from a model file or from bytes, runs them, and wraps their tensors
 * and errors in owning types. A CPU model with more than one thread is opened twice over shared
 * packed weights: a wide session for a full grant of threads and a narrow one for a single thread.
 * Each run leases threads first and picks the session by what it was granted. The runtime has to
 * be loaded before a session is built, because both builders and the tensor helpers go through its
 * interface table.
 */
#include "engine/onnx/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "base/text.hpp"
#include "engine/core/compute_threads.hpp"

namespace quil::onnx {
namespace {

// The table is looked up at release time, since a deleter type without state keeps the pointer the
// size of a raw one.
struct MemoryInfoRelease {
    void operator()(OrtMemoryInfo* m) const {
        if (const OrtApi* api = ort_api()) api->ReleaseMemoryInfo(m);
    }
};

// The CPU memory description of every tensor the engines make; it never depends on input, so it
// is made once.
Result<const OrtMemoryInfo*> cpu_memory() {
    QUIL_TRY(const OrtApi* api, loaded_api());
    // A function-local static is initialized once even when several threads arrive together. A
    // refusal is remembered too: the pointer stays null and later calls get the error below.
    static std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease> info = [api] {
        OrtMemoryInfo* out = nullptr;
        if (OrtStatus* s = api->CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault,
                                                 &out))
            api->ReleaseStatus(s);
        return std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease>(out);
    }();
    if (!info) return fail(error_from_static("the runtime refused the CPU memory description"));
    return info.get();
}

// Wraps the caller's memory without copying it, so the buffer must outlive the returned value and
// must not be reallocated while that value is in use.
Result<ValuePtr> tensor_over(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                             ONNXTensorElementDataType type) {
    QUIL_TRY(const OrtApi* api, loaded_api());
    QUIL_TRY(const OrtMemoryInfo* memory, cpu_memory());
    // An empty tensor still needs an address.
    static std::int64_t k_nothing = 0;
    OrtValue* out = nullptr;
    QUIL_TRY_VOID(check_status(*api, api->CreateTensorWithDataAsOrtValue(
                                         memory, data != nullptr ? data : &k_nothing, bytes,
                                         shape.data(), shape.size(), type, &out)));
    return ValuePtr(out);
}

// Reads the input or output names in the model's own order. The default allocator belongs to the
// runtime and is not released here.
Result<std::vector<std::string>> names_of(const OrtApi& api, OrtSession* session, bool inputs) {
    OrtAllocator* allocator = nullptr;
    QUIL_TRY_VOID(check_status(api, api.GetAllocatorWithDefaultOptions(&allocator)));
    std::size_t count = 0;
    QUIL_TRY_VOID(check_status(api, inputs ? api.SessionGetInputCount(session, &count)
                                           : api.SessionGetOutputCount(session, &count)));
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        QUIL_TRY_VOID(check_status(api, inputs ? api.SessionGetInputName(session, i, allocator, &name)
                                               : api.SessionGetOutputName(session, i, allocator, &name)));
        // The runtime allocated this name, so it is copied first and then given back to the same
        // allocator. A failed free only drops its status, as the copy is already good.
        out.emplace_back(name);
        if (OrtStatus* s = api.AllocatorFree(allocator, name)) api.ReleaseStatus(s);
    }
    return out;
}

// Takes ownership of both raw sessions, on failure as well. The weights are a by-value parameter,
// so on the error path they are freed after the two explicit releases.
Result<Session> finish_session(const OrtApi& api, OrtSession* session,
                               OrtSession* narrow = nullptr, PrepackedPtr weights = nullptr,
                               int threads = 1) {
    auto inputs = names_of(api, session, true);
    // When the inputs failed, the outputs are not asked for and hold an empty success, so the
    // error returned below is the first one that occurred.
    auto outputs = inputs ? names_of(api, session, false) : Result<std::vector<std::string>>();
    if (!inputs || !outputs) {
        api.ReleaseSession(session);
        if (narrow != nullptr) api.ReleaseSession(narrow);
        return fail(std::move(!inputs ? inputs.error() : outputs.error()));
    }
    return Session(api, session, std::move(*inputs), std::move(*outputs), narrow,
                   std::move(weights), threads);
}

// How long idle intra-op workers spin for the next piece of work before they sleep.
constexpr std::chrono::microseconds k_idle_spin{1000};

// Clamping before the cast keeps a huge count from overflowing int: 0 becomes 1, 8 stays 8 and
// 5000 becomes 1024.
int intra_threads(std::uint64_t threads) {
    return static_cast<int>(std::clamp<std::uint64_t>(threads, 1, 1024));
}

// Whether the model gets a narrow session beside the wide one: on the CPU, with threads to spare.
bool two_sessions(const records::Accelerator& accelerator, std::uint64_t threads) {
    // Eight threads on the CPU give two sessions; 0 or 1 thread, or eight on a GPU, give one.
    return accelerator.kind == records::Accelerator::Kind::Cpu && intra_threads(threads) > 1;
}

// Makes the session, or the wide and the narrow one, with `create` (options, shared weights or
// null, out).
template <typename Create>
Result<Session> open_sessions(const records::Accelerator& accelerator, std::uint64_t threads,
                              Create create) {
    // Dereferenced without a check: both builders call loaded_api first, and a loaded table stays
    // until the process ends.
    const OrtApi& api = *ort_api();
    QUIL_TRY(SessionOptionsPtr options, session_options(accelerator, threads));
    if (!two_sessions(accelerator, threads)) {
        OrtSession* session = nullptr;
        // Null weights tell `create` to use the plain creation call.
        if (OrtStatus* status = create(options.get(), nullptr, &session))
            return fail(wrap_runtime_error(api, status));
        return finish_session(api, session);
    }
    OrtPrepackedWeightsContainer* raw_weights = nullptr;
    QUIL_TRY_VOID(check_status(api, api.CreatePrepackedWeightsContainer(&raw_weights)));
    // Owned from here on, so each early return below frees the container.
    PrepackedPtr weights(raw_weights);
    // Both sessions are given the same container, which lets the second reuse weights the first
    // has already packed instead of holding its own copy.
    OrtSession* wide = nullptr;
    if (OrtStatus* status = create(options.get(), weights.get(), &wide))
        return fail(wrap_runtime_error(api, status));
    // Not QUIL_TRY: an early return here would leak `wide`, which is still a raw pointer.
    auto narrow_options = session_options(accelerator, 1);
    OrtSession* narrow = nullptr;
    // A null status means either that creation worked or that it was not tried, which is why the
    // test below looks at the options as well.
    OrtStatus* status = narrow_options
                            ? create(narrow_options->get(), weights.get(), &narrow)
                            : nullptr;
    if (!narrow_options || status != nullptr) {
        // Released by hand before returning, so the wide session is gone before `weights` is
        // destroyed at the end of the scope.
        api.ReleaseSession(wide);
        if (!narrow_options) return fail(std::move(narrow_options).error());
        return fail(wrap_runtime_error(api, status));
    }
    return finish_session(api, wide, narrow, std::move(weights), intra_threads(threads));
}

}  // namespace

// Consumes the status. The message belongs to it, so the text is copied into a string before the
// release.
Error wrap_runtime_error(const OrtApi& api, OrtStatus* status) {
    std::string text = status != nullptr ? api.GetErrorMessage(status) : "unknown runtime failure";
    if (status != nullptr) api.ReleaseStatus(status);
    return error_from_string(std::move(text));
}

// The runtime reports success as a null status; any other is turned into an error and released, so
// callers must not touch it again.
VoidResult check_status(const OrtApi& api, OrtStatus* status) {
    if (status == nullptr) return {};
    return fail(wrap_runtime_error(api, status));
}

void ValueRelease::operator()(OrtValue* v) const {
    if (const OrtApi* api = ort_api()) api->ReleaseValue(v);
}

void OptionsRelease::operator()(OrtSessionOptions* o) const {
    if (const OrtApi* api = ort_api()) api->ReleaseSessionOptions(o);
}

void ContainerRelease::operator()(OrtPrepackedWeightsContainer* c) const {
    if (const OrtApi* api = ort_api()) api->ReleasePrepackedWeightsContainer(c);
}

// The options are owned as soon as they exist, so a failing step frees them. A provider that
// cannot be added is an error; there is no silent fall back to the CPU.
Result<SessionOptionsPtr> session_options(const records::Accelerator& accelerator,
                                          std::uint64_t threads) {
    QUIL_TRY(const OrtApi* api, loaded_api());
    OrtSessionOptions* raw = nullptr;
    QUIL_TRY_VOID(check_status(*api, api->CreateSessionOptions(&raw)));
    SessionOptionsPtr options(raw);
    QUIL_TRY_VOID(check_status(*api, api->SetSessionGraphOptimizationLevel(
                                         raw, static_cast<GraphOptimizationLevel>(3))));
    const int intra = intra_threads(threads);
    QUIL_TRY_VOID(check_status(*api, api->SetIntraOpNumThreads(raw, intra)));
    // Workers that sleep between the parallel parts of a run wake too late for the next one (a
    // run on four such threads took longer than on one), so they spin while waiting for work,
    // but for a millisecond at most: long enough to bridge the gaps inside a run and between
    // the runs of one task, short enough that nothing spins on the owner's processors once the
    // node has nothing to do. Stopping them at the end of every run instead (the runtime's
    // "force_spinning_stop") cost 1.6 times the run, since the next run then wakes every worker.
    QUIL_TRY_VOID(check_status(*api, api->AddSessionConfigEntry(
                                         raw, "session.intra_op.allow_spinning",
                                         intra > 1 ? "1" : "0")));
    // The duration matters only while spinning is allowed, so a single-thread session goes without
    // it.
    if (intra > 1)
        QUIL_TRY_VOID(check_status(
            *api, api->AddSessionConfigEntry(raw, "session.intra_op.spin_duration_us",
                                             std::to_string(k_idle_spin.count()).c_str())));
    using Kind = records::Accelerator::Kind;
    switch (accelerator.kind) {
        case Kind::Cuda: {
            OrtCUDAProviderOptionsV2* cuda = nullptr;
            QUIL_TRY_VOID(check_status(*api, api->CreateCUDAProviderOptions(&cuda)));
            const std::string device = std::to_string(accelerator.device);
            const char* keys[] = {"device_id"};
            const char* values[] = {device.c_str()};
            // The status is held back rather than returned at once, so that the provider options
            // are released on success and on failure alike; the append runs only if the update
            // worked.
            OrtStatus* status = api->UpdateCUDAProviderOptions(cuda, keys, values, 1);
            if (status == nullptr) status = api->SessionOptionsAppendExecutionProvider_CUDA_V2(raw, cuda);
            api->ReleaseCUDAProviderOptions(cuda);
            QUIL_TRY_VOID(check_status(*api, status));
            break;
        }
        case Kind::Directml: {
            // The DirectML provider supports neither memory patterns nor parallel execution, so
            // both are switched off before it is appended.
            QUIL_TRY_VOID(check_status(*api, api->DisableMemPattern(raw)));
            QUIL_TRY_VOID(check_status(*api, api->SetSessionExecutionMode(raw, ORT_SEQUENTIAL)));
            const std::string device = std::to_string(accelerator.device);
            const char* keys[] = {"device_id"};
            const char* values[] = {device.c_str()};
            QUIL_TRY_VOID(check_status(
                *api, api->SessionOptionsAppendExecutionProvider(raw, "DML", keys, values, 1)));
            break;
        }
        case Kind::Coreml: {
            const char* keys[] = {"MLComputeUnits"};
            // Limits CoreML to the processor and the GPU, leaving the Neural Engine out.
            const char* values[] = {"CPUAndGPU"};
            QUIL_TRY_VOID(check_status(
                *api, api->SessionOptionsAppendExecutionProvider(raw, "CoreML", keys, values, 1)));
            break;
        }
        // Nothing to append: the runtime's built-in CPU provider is used when no other is
        // registered.
        case Kind::Cpu:
            break;
    }
    return options;
}

// Without a narrow session the count is 1 whatever was asked, so a GPU session opened with 8
// threads leases one. m_in_use is initialized from m_threads, so m_threads must stay declared
// before it.
Session::Session(const OrtApi& api, OrtSession* session, std::vector<std::string> inputs,
                 std::vector<std::string> outputs, OrtSession* narrow, PrepackedPtr weights,
                 int threads)
    : m_api(&api),
      m_session(session),
      m_narrow(narrow),
      m_weights(std::move(weights)),
      m_inputs(std::move(inputs)),
      m_outputs(std::move(outputs)),
      m_threads(narrow != nullptr ? std::max(threads, 1) : 1),
      m_in_use(m_threads),
      m_user(engine::process_compute_threads().new_user()) {}

// The raw sessions are swapped for null so that the moved-from object's destructor releases
// nothing. The user id is copied, so the new object goes on leasing as the same user.
Session::Session(Session&& other) noexcept
    : m_api(other.m_api),
      m_session(std::exchange(other.m_session, nullptr)),
      m_narrow(std::exchange(other.m_narrow, nullptr)),
      m_weights(std::move(other.m_weights)),
      m_inputs(std::move(other.m_inputs)),
      m_outputs(std::move(other.m_outputs)),
      m_threads(other.m_threads),
      m_in_use(other.m_in_use),
      m_user(other.m_user) {}

Session::~Session() {
    if (m_session != nullptr) m_api->ReleaseSession(m_session);
    if (m_narrow != nullptr) m_api->ReleaseSession(m_narrow);
    // The shared weights go last, after both sessions that use them.
    m_weights.reset();
}

bool Session::has_input(std::string_view name) const {
    return std::find(m_inputs.begin(), m_inputs.end(), name) != m_inputs.end();
}

bool Session::has_output(std::string_view name) const {
    return std::find(m_outputs.begin(), m_outputs.end(), name) != m_outputs.end();
}

// Names and values are matched by position, so input_names needs one entry per input. The results
// come back in the order of output_names.
Result<std::vector<ValuePtr>> Session::run(std::span<const char* const> input_names,
                                           std::span<const OrtValue* const> inputs,
                                           std::span<const char* const> output_names) {
    // The run holds the cores it computes on, so that the node's other computations leave them.
    engine::ComputeLease lease = engine::process_compute_threads().acquire(m_user, m_threads);
    OrtSession* session = m_session;
    // A partial grant is cut down to one thread: with 8 wanted and 3 granted, use(1) keeps one and
    // the narrow session runs. The full 8 run on the wide session.
    if (m_narrow != nullptr && lease.threads() < m_threads) {
        // ONNX Runtime cannot run on part of a pool: the calling thread alone.
        lease.use(1);
        session = m_narrow;
    }
    m_in_use = lease.threads();
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw(output_names.size(), nullptr);
    OrtStatus* status = m_api->Run(session, nullptr, input_names.data(), inputs.data(),
                                   inputs.size(), output_names.data(), output_names.size(),
                                   raw.data());
    // The runtime's calibration of its spin is approximate: twice the time bounds it.
    if (lease.threads() > 1) lease.keep_spinning(2 * k_idle_spin);
    std::vector<ValuePtr> out;
    out.reserve(raw.size());
    // Outputs are wrapped before the status is looked at, so any value made ahead of a failure is
    // still released.
    for (OrtValue* v : raw) out.emplace_back(v);
    if (status != nullptr) return fail(wrap_runtime_error(*m_api, status));
    return out;
}

Result<Session> build_session(const std::filesystem::path& model,
                              const records::Accelerator& accelerator, std::uint64_t threads) {
    QUIL_TRY(const OrtApi* api, loaded_api());
    const std::string shown = lossy_utf8(model.native());
    const auto context = [&] { return "cannot load " + shown; };
    std::error_code ec;
    // Checked up front so that a missing file gets its own message; this error and the runtime's
    // both carry the "cannot load" context.
    if (!std::filesystem::exists(model, ec))
        return fail(error_with_cause(format_error("File at `{}` does not exist", shown), context));
    return with_context(
        open_sessions(accelerator, threads,
                      [&](const OrtSessionOptions* options, OrtPrepackedWeightsContainer* weights,
                          OrtSession** out) {
                          return weights == nullptr
                                     ? api->CreateSession(ort_env(), model.c_str(), options, out)
                                     : api->CreateSessionWithPrepackedWeightsContainer(
                                           ort_env(), model.c_str(), options, weights, out);
                      }),
        context);
}

// With two sessions the bytes are read twice, so the span must stay valid until this returns.
// Errors carry the runtime's text without a path.
Result<Session> build_session_from_bytes(std::span<const std::uint8_t> model,
                                         const records::Accelerator& accelerator,
                                         std::uint64_t threads) {
    QUIL_TRY(const OrtApi* api, loaded_api());
    return open_sessions(
        accelerator, threads,
        [&](const OrtSessionOptions* options, OrtPrepackedWeightsContainer* weights,
            OrtSession** out) {
            return weights == nullptr
                       ? api->CreateSessionFromArray(ort_env(), model.data(), model.size(),
                                                     options, out)
                       : api->CreateSessionFromArrayWithPrepackedWeightsContainer(
                             ort_env(), model.data(), model.size(), options, weights, out);
        });
}

// Shapes the values as a batch of one row: 5 ids become a 1 × 5 tensor over 40 bytes. Growing the
// vector afterwards could move its storage and leave the tensor dangling.
Result<ValuePtr> int64_input_tensor(std::vector<std::int64_t>& values) {
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(values.size())};
    return tensor_over(values.data(), values.size() * sizeof(std::int64_t), shape,
                       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// The data must cover the product of the shape: 2 × 3 needs 6 floats, 24 bytes.
Result<ValuePtr> float_tensor(std::span<float> data, std::span<const std::int64_t> shape) {
    return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

// The tensor reads the caller's bool in place, so that variable has to outlive it, and a later
// change to it shows in the next run.
Result<ValuePtr> bool_tensor(bool& value) {
    static constexpr std::array<std::int64_t, 1> k_shape = {1};
    return tensor_over(&value, sizeof(bool), k_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// Returns a view into the value's own memory, not a copy, so it is valid only while the value
// lives. The shape is copied out.
Result<FloatView> read_floats(const OrtApi& api, const OrtValue* value, std::string_view name) {
    const auto not_floats = [&] { return fail(format_error("{} is not a float tensor", name)); };
    if (value == nullptr) return not_floats();
    int is_tensor = 0;
    QUIL_TRY_VOID(check_status(api, api.IsTensor(value, &is_tensor)));
    if (is_tensor == 0) return not_floats();
    OrtTensorTypeAndShapeInfo* info = nullptr;
    QUIL_TRY_VOID(check_status(api, api.GetTensorTypeAndShape(value, &info)));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t dims = 0;
    std::size_t count = 0;
    // Each query runs only if those before it succeeded, and the status is checked after `info` is
    // released, so no failure leaks it.
    OrtStatus* status = api.GetTensorElementType(info, &type);
    if (status == nullptr) status = api.GetDimensionsCount(info, &dims);
    FloatView out;
    out.shape.resize(dims);
    if (status == nullptr) status = api.GetDimensions(info, out.shape.data(), dims);
    if (status == nullptr) status = api.GetTensorShapeElementCount(info, &count);
    api.ReleaseTensorTypeAndShapeInfo(info);
    QUIL_TRY_VOID(check_status(api, status));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return not_floats();
    void* data = nullptr;
    // The interface has only a mutable accessor; the const_cast serves it, and the data is handed
    // on as const.
    QUIL_TRY_VOID(check_status(api, api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)));
    // A null address is accepted for an empty tensor, which yields an empty span.
    if (count > 0 && data == nullptr) return not_floats();
    out.values = std::span<const float>(static_cast<const float*>(data), count);
    return out;
}

}  // namespace quil::onnx
