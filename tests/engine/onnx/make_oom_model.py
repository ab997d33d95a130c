"""Writes a classifier-shaped ONNX graph that asks the runtime for far more memory than any machine
has: its logits come from a tensor whose size grows with the input, so the request is made at run
time, not when the session is built.

    /usr/bin/python3 make_oom_model.py OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main(out):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"])
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1])
    scale = numpy_helper.from_array(np.array([1 << 24, 1 << 24], dtype=np.int64), "scale")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        # [1, n] * [2^24, 2^24]: at least 2^48 floats.
        helper.make_node("Mul", ["shape", "scale"], ["huge"]),
        helper.make_node("ConstantOfShape", ["huge"], ["filled"],
                         value=helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])),
        helper.make_node("ReduceSum", ["filled", "axes"], ["logits"], keepdims=1),
        helper.make_node("Identity", ["attention_mask"], ["unused"]),
    ]
    graph = helper.make_graph(nodes, "oom", [ids, mask], [logits], initializer=[scale, axes])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, out)


if __name__ == "__main__":
    main(sys.argv[1])
