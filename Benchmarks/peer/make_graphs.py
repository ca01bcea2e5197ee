"""Writes the ONNX twins of bench_coreml_weights' stack: 24 layers of 1024 -> 4096 -> 1024 (MatMul + bias, Relu,
MatMul + bias) with the same weights, as fp32, fp16 (fp16 initializers cast to fp32), int8 (per-channel
DequantizeLinear on int8 weights) and int8-dynamic (activations quantised at run time: DynamicQuantizeLinear,
MatMulInteger, rescale).

usage: make_graphs.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LAYERS, DIM, HIDDEN = 24, 1024, 4096


def weights(count, seed, scale):
    # The benchmark's generator: s = s * 1664525 + 1013904223 (mod 2^32) from seed * 2654435761 + 1.
    s = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = np.empty(count, dtype=np.uint32)
    # LCG jump in blocks: compute sequentially in chunks with numpy for speed.
    a, c = 1664525, 1013904223
    chunk = 1 << 16
    mults = np.empty(chunk, dtype=np.uint64)
    adds = np.empty(chunk, dtype=np.uint64)
    m, d = 1, 0
    for i in range(chunk):
        m, d = (m * a) & 0xFFFFFFFF, (d * a + c) & 0xFFFFFFFF
        mults[i], adds[i] = m, d
    for start in range(0, count, chunk):
        n = min(chunk, count - start)
        vals = (mults[:n] * np.uint64(s) + adds[:n]) & np.uint64(0xFFFFFFFF)
        out[start:start + n] = vals.astype(np.uint32)
        s = int(vals[-1])
    return ((out >> 8).astype(np.float32) / np.float32(16777216.0) - np.float32(0.5)) * np.float32(3.4) * np.float32(scale)


def layer_weight(seed, out_dim, in_dim):
    w = weights(out_dim * in_dim, seed, 1.0 / np.sqrt(np.float32(in_dim))).reshape(out_dim, in_dim)
    return w


def build(form):
    nodes, inits = [], []
    h = "x"
    for l in range(LAYERS):
        p = f"l{l}_"
        for j, (out_dim, in_dim, seed, bseed) in enumerate(((HIDDEN, DIM, 2 * l + 1, 1000 + l), (DIM, HIDDEN, 2 * l + 2, 2000 + l))):
            w = layer_weight(seed, out_dim, in_dim)  # [out, in]
            b = weights(out_dim, bseed, 0.1)
            name = f"{p}w{j + 1}"
            inits.append(numpy_helper.from_array(b, f"{p}b{j + 1}"))
            mm = f"{p}mm{j + 1}"
            if form == "fp32":
                inits.append(numpy_helper.from_array(np.ascontiguousarray(w.T), name))
                nodes.append(helper.make_node("MatMul", [h, name], [mm]))
            elif form == "fp16":
                inits.append(numpy_helper.from_array(np.ascontiguousarray(w.T).astype(np.float16), name + "_h"))
                nodes.append(helper.make_node("Cast", [name + "_h"], [name], to=TensorProto.FLOAT))
                nodes.append(helper.make_node("MatMul", [h, name], [mm]))
            else:
                scale = np.maximum(np.abs(w).max(axis=1), np.float32(1e-12)) / np.float32(127.0)
                q = np.rint(w / scale[:, None]).astype(np.int8)
                inits.append(numpy_helper.from_array(np.ascontiguousarray(q.T), name + "_q"))
                inits.append(numpy_helper.from_array(scale.astype(np.float32), name + "_s"))
                inits.append(numpy_helper.from_array(np.zeros(out_dim, dtype=np.int8), name + "_z"))
                if form == "int8":
                    nodes.append(helper.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"], [name], axis=1))
                    nodes.append(helper.make_node("MatMul", [h, name], [mm]))
                else:
                    nodes.append(helper.make_node("DynamicQuantizeLinear", [h], [mm + "_xq", mm + "_xs", mm + "_xz"]))
                    nodes.append(helper.make_node("MatMulInteger", [mm + "_xq", name + "_q", mm + "_xz", name + "_z"], [mm + "_i"]))
                    nodes.append(helper.make_node("Cast", [mm + "_i"], [mm + "_f"], to=TensorProto.FLOAT))
                    nodes.append(helper.make_node("Mul", [name + "_s", mm + "_xs"], [mm + "_sc"]))
                    nodes.append(helper.make_node("Mul", [mm + "_f", mm + "_sc"], [mm]))
            added = f"{p}a{j + 1}"
            nodes.append(helper.make_node("Add", [mm, f"{p}b{j + 1}"], [added]))
            if j == 0:
                nodes.append(helper.make_node("Relu", [added], [f"{p}r"]))
                h = f"{p}r"
            else:
                h = added
    graph = helper.make_graph(nodes, "stack", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["T", DIM])],
                              [helper.make_tensor_value_info(h, TensorProto.FLOAT, ["T", DIM])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for form in ("fp32", "fp16", "int8", "int8dyn"):
        path = os.path.join(out, f"stack_{form}.onnx")
        if os.path.exists(path):
            continue
        onnx.save(build(form), path + ".tmp")
        os.replace(path + ".tmp", path)
        print(f"wrote {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
