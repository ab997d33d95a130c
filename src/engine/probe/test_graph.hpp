// The accelerator probe's test graph: a small fixed network (MatMul, Add, Relu, MatMul, Softmax
// over a [1, 256] input) written as ONNX model bytes by our own protobuf writer, its input, the
// answer computed in double precision, and one run of it on a session.
//
// Thread-safety: pure functions; a session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/onnx/session.hpp"

namespace quil::engine {

inline constexpr std::size_t k_test_inputs = 256;
inline constexpr std::size_t k_test_hidden = 256;
inline constexpr std::size_t k_test_outputs = 16;

// Element k of an initializer: ((37k + c) mod 101 - 50) / 500 in single precision; c is 11 for
// W1, 33 for B1 and 22 for W2.
[[nodiscard]] std::vector<float> test_weights(std::size_t count, std::uint64_t c);
// Element i of X: ((i mod 17) - 8) / 8.
[[nodiscard]] std::vector<float> test_input();
// The model (IR 8, producer "quillon-edge", opset 13, graph "quil-probe") as protobuf bytes.
[[nodiscard]] std::vector<std::uint8_t> test_graph_bytes();
// The expected Y, from the same single-precision values widened to double.
[[nodiscard]] std::vector<double> test_graph_reference();

// Runs the session once with `data` as X [1, 256] and answers Y's values. Data of another length
// fails without running; a session without an output Y fails.
[[nodiscard]] Result<std::vector<float>> run_test_graph(onnx::Session& session,
                                                        std::vector<float> data);

// Protobuf pieces: a varint, a field key, a length-delimited field.
void write_varint(std::string& out, std::uint64_t value);
void write_protobuf_varint_field(std::string& out, std::uint32_t field, std::uint64_t value);
void write_protobuf_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes);

}  // namespace quil::engine
