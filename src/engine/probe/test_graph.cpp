/*
 * Writes a small ONNX model field by field, computes its expected answer with plain loops, and
 * runs it on a session. A nested protobuf message carries its length in front, so the inner
 * messages are built in their own strings and then appended to the outer one. test_graph_bytes and
 * test_graph_reference draw on the same test_weights with the same offsets; a change to the
 * layers, sizes or offsets in one must be made in the other, or a correct session will seem to
 * give wrong answers.
 */
#include "engine/probe/test_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quil::engine {
namespace {

constexpr std::uint64_t k_float = 1;  // TensorProto.DataType FLOAT

// Builds a NodeProto: inputs are field 1, the output field 2, the operator type field 4. Inputs
// are matched by position, so their order counts: X before W1 for MatMul.
std::string node(std::initializer_list<std::string_view> inputs, std::string_view output,
                 std::string_view op) {
    std::string out;
    for (const auto input : inputs)
        write_protobuf_bytes_field(out, 1, input);
    write_protobuf_bytes_field(out, 2, output);
    write_protobuf_bytes_field(out, 4, op);
    return out;
}

// Builds a TensorProto with its dims in field 1 and its values as raw_data in field 9. The product
// of the dims must equal the number of values.
std::string initializer(std::string_view name, std::initializer_list<std::uint64_t> dims,
                        const std::vector<float>& values) {
    std::string out;
    for (const auto d : dims)
        write_protobuf_varint_field(out, 1, d);
    write_protobuf_varint_field(out, 2, k_float);
    write_protobuf_bytes_field(out, 8, name);
    std::string raw;
    raw.reserve(values.size() * 4);
    for (const float v : values) {
        std::uint32_t bits = 0;
        // Copies the bit pattern without breaking aliasing rules; the shifts below then give the
        // byte order raw_data requires on a host of either endianness. 1.0f is 0x3F800000 and is
        // written 00 00 80 3F.
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b)
            raw.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));  // little-endian
    }
    write_protobuf_bytes_field(out, 9, raw);
    return out;
}

// Builds a ValueInfoProto from the inside out: dimensions into a shape, the shape into a tensor
// type, that into a type, and the type beside the name.
std::string tensor_value(std::string_view name, std::uint64_t rows, std::uint64_t cols) {
    std::string shape;
    for (const auto size : {rows, cols}) {
        std::string dim;
        write_protobuf_varint_field(dim, 1, size);
        write_protobuf_bytes_field(shape, 1, dim);
    }
    std::string tensor;
    write_protobuf_varint_field(tensor, 1, k_float);
    write_protobuf_bytes_field(tensor, 2, shape);
    std::string type;
    write_protobuf_bytes_field(type, 1, tensor);
    std::string out;
    write_protobuf_bytes_field(out, 1, name);
    write_protobuf_bytes_field(out, 2, type);
    return out;
}

}  // namespace

void write_varint(std::string& out, std::uint64_t value) {
    // Seven bits go out per byte, lowest first, with the high bit set while more follow: 300
    // becomes AC 02. Zero skips the loop and still writes its one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void write_protobuf_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
    // The low three bits of a key are the wire type, 0 for a varint, so field 2 has the key 0x10.
    write_varint(out, static_cast<std::uint64_t>(field) << 3);
    write_varint(out, value);
}

void write_protobuf_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
    // Wire type 2 marks a length-delimited field: field 1 has the key 0x0A, field 12 the key 0x62.
    write_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    write_varint(out, bytes.size());
    out.append(bytes);
}

std::vector<float> test_weights(std::size_t count, std::uint64_t c) {
    std::vector<float> w(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Signed, because subtracting 50 can go below zero: k = 0 with c = 11 gives -39 / 500 =
        // -0.078. The results stay within -0.1 and 0.1.
        const auto n = static_cast<std::int64_t>((37 * static_cast<std::uint64_t>(k) + c) % 101);
        w[k] = static_cast<float>(n - 50) / 500.0f;
    }
    return w;
}

std::vector<float> test_input() {
    std::vector<float> x(k_test_inputs);
    // The remainder becomes an int before 8 is taken off, since an unsigned one would wrap. The
    // values climb from -1 at i = 0 to 1 at i = 16 and start again at 17.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(static_cast<int>(i % 17) - 8) / 8.0f;
    return x;
}

std::vector<std::uint8_t> test_graph_bytes() {
    std::string graph;
    // ONNX wants nodes in topological order, so each comes after the one that makes its input.
    write_protobuf_bytes_field(graph, 1, node({"X", "W1"}, "H0", "MatMul"));
    write_protobuf_bytes_field(graph, 1, node({"H0", "B1"}, "H1", "Add"));
    write_protobuf_bytes_field(graph, 1, node({"H1"}, "H2", "Relu"));
    write_protobuf_bytes_field(graph, 1, node({"H2", "W2"}, "L", "MatMul"));
    // Without an axis attribute, Softmax in opset 13 works on the last axis, here the 16 outputs.
    write_protobuf_bytes_field(graph, 1, node({"L"}, "Y", "Softmax"));
    write_protobuf_bytes_field(graph, 2, "quil-probe");
    write_protobuf_bytes_field(
        graph, 5,
        initializer("W1", {k_test_inputs, k_test_hidden},
                    test_weights(k_test_inputs * k_test_hidden, 11)));
    write_protobuf_bytes_field(graph, 5,
                               initializer("B1", {k_test_hidden}, test_weights(k_test_hidden, 33)));
    write_protobuf_bytes_field(
        graph, 5,
        initializer("W2", {k_test_hidden, k_test_outputs},
                    test_weights(k_test_hidden * k_test_outputs, 22)));
    // X is the one graph input listed; the weights are given as initializers alone, so a caller
    // does not feed them.
    write_protobuf_bytes_field(graph, 11, tensor_value("X", 1, k_test_inputs));
    write_protobuf_bytes_field(graph, 12, tensor_value("Y", 1, k_test_outputs));

    std::string model;
    write_protobuf_varint_field(model, 1, 8);
    write_protobuf_bytes_field(model, 2, "quillon-edge");
    write_protobuf_bytes_field(model, 7, graph);
    std::string opset;
    write_protobuf_bytes_field(opset, 1, "");
    write_protobuf_varint_field(opset, 2, 13);
    write_protobuf_bytes_field(model, 8, opset);
    return std::vector<std::uint8_t>(model.begin(), model.end());
}

std::vector<double> test_graph_reference() {
    const auto w1 = test_weights(k_test_inputs * k_test_hidden, 11);
    const auto b1 = test_weights(k_test_hidden, 33);
    const auto w2 = test_weights(k_test_hidden * k_test_outputs, 22);
    const auto x = test_input();
    std::vector<double> h(k_test_hidden);
    for (std::size_t j = 0; j < k_test_hidden; ++j) {
        // Row-major indexing as in MatMul: element (i, j) of W1 is at i * k_test_hidden + j. The
        // bias is the starting sum, and the maximum with zero is the Relu.
        double sum = b1[j];
        for (std::size_t i = 0; i < k_test_inputs; ++i)
            sum += static_cast<double>(w1[i * k_test_hidden + j]) * static_cast<double>(x[i]);
        h[j] = std::max(sum, 0.0);
    }
    std::vector<double> l(k_test_outputs);
    for (std::size_t k = 0; k < k_test_outputs; ++k) {
        double sum = 0;
        for (std::size_t j = 0; j < k_test_hidden; ++j)
            sum += static_cast<double>(w2[j * k_test_outputs + k]) * h[j];
        l[k] = sum;
    }
    // Subtracting the maximum leaves the softmax unchanged but makes the largest term exp(0) = 1,
    // so nothing overflows and the total is at least 1.
    const double m = *std::max_element(l.begin(), l.end());
    double total = 0;
    for (auto& v : l) {
        v = std::exp(v - m);
        total += v;
    }
    for (auto& v : l)
        v /= total;
    return l;
}

Result<std::vector<float>> run_test_graph(onnx::Session& session, std::vector<float> data) {
    if (data.size() != k_test_inputs) {
        return fail(format_error("the test graph takes {} values, got {}", k_test_inputs,
                                 data.size()));
    }
    if (!session.has_output("Y")) return fail(error_from_static("the session has no output Y"));
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(k_test_inputs)};
    QUIL_TRY(onnx::ValuePtr x, onnx::float_tensor(data, shape));
    const char* const input_names[] = {"X"};
    const OrtValue* const inputs[] = {x.get()};
    const char* const output_names[] = {"Y"};
    QUIL_TRY(auto outputs, session.run(input_names, inputs, output_names));
    if (outputs.empty()) return fail(error_from_static("the session has no output Y"));
    QUIL_TRY(const onnx::FloatView y, onnx::read_floats(session.api(), outputs[0].get(), "Y"));
    // Copies the values out while outputs still owns the tensor they were read from.
    return std::vector<float>(y.values.begin(), y.values.end());
}

}  // namespace quil::engine
