"""Writes the ONNX twin of a compiled TDT encoder (make-tone-bundle --family tdt-size): its model.mil is read op by
op and every op becomes the same ONNX ops over the same weights, read from its weights/weight.bin. The int8 linear
weights (int8 codes, one scale per output channel) become ONNX Runtime's int8 paths:
  int8     per-channel DequantizeLinear of the int8 weights before each MatMul
  int8dyn  activations quantised at run time (DynamicQuantizeLinear, MatMulInteger, rescale), as
           onnxruntime.quantization.quantize_dynamic writes a model
fp16 and fp32 weights stay as they are (fp16 initializers cast to fp32). Only the "encoder" output is written; the
input is "mel" [1, 128, frames].

usage: tdt_encoder_graph.py ENCODER.mlmodelc OUT_DIR
writes OUT_DIR/tdt_encoder_int8.onnx and OUT_DIR/tdt_encoder_int8dyn.onnx (or tdt_encoder_fp32.onnx for a bundle
without int8 weights)
"""
import os
import re
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BLOB_TYPES = {1: np.float16, 2: np.float32, 3: np.uint8, 4: np.int8, 14: np.int32, 15: np.uint32}
STATEMENT = re.compile(r'^\s*(tensor<[^>]*>|\w+)\s+(\w+)\s*=\s*(\w+)\((.*)\)\[name = (?:tensor<string, \[\]>|string)\("([^"]*)"\)(.*)\];\s*$')


def split_top(text, sep=','):
    parts, depth, start, quoted = [], 0, 0, False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif not quoted and c in '([<':
            depth += 1
        elif not quoted and c in ')]>':
            depth -= 1
        elif not quoted and depth == 0 and c == sep:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parse_type(text):
    m = re.match(r'tensor<(\w+), \[([^\]]*)\]>', text)
    if m:
        shape = [int(d) for d in m.group(2).split(',') if d.strip()]
        return m.group(1), shape
    return text.strip(), []


def number(token, dtype):
    token = token.strip()
    if token in ('true', 'false'):
        return 1 if token == 'true' else 0
    if dtype.startswith('fp'):
        return float.fromhex(token) if 'x' in token else float(token)
    return int(token)


class Literal:
    def __init__(self, value):
        self.value = value


def parse_value(text, weights):
    """A variable name (str), a list of values (list) or a literal (Literal holding a numpy array or a str)."""
    text = text.strip()
    if re.fullmatch(r'\w+', text):
        return text
    if text.startswith('(') and text.endswith(')'):
        return [parse_value(p, weights) for p in split_top(text[1:-1])]
    m = re.match(r'^(tensor<[^>]*>|\w+)\((.*)\)$', text, re.S)
    if not m:
        raise ValueError(f'cannot read {text[:80]}')
    dtype, shape = parse_type(m.group(1))
    payload = m.group(2).strip()
    if dtype == 'string':
        return Literal(payload.strip('"'))
    if payload.startswith('BLOBFILE'):
        offset = int(re.search(r'offset = (?:tensor<uint64, \[\]>|uint64)\((\d+)\)', payload).group(1))
        sentinel, code, size, data = struct.unpack_from('<IIQQ', weights, offset)
        assert sentinel == 0xDEADBEEF, 'bad blob record'
        array = np.frombuffer(weights, dtype=BLOB_TYPES[code], count=size // np.dtype(BLOB_TYPES[code]).itemsize, offset=data)
        return Literal(array.reshape(shape))
    tokens = [t for t in re.split(r'[\[\],\s]+', payload) if t]
    kind = {'fp32': np.float32, 'fp16': np.float16, 'int32': np.int32, 'int8': np.int8, 'uint8': np.uint8,
            'bool': np.bool_, 'uint64': np.uint64, 'int64': np.int64}[dtype]
    return Literal(np.array([number(t, dtype) for t in tokens], dtype=kind).reshape(shape))


class Translator:
    def __init__(self, weights, form):
        self.weights, self.form = weights, form
        self.nodes, self.inits, self.consts = [], [], {}
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return f'{base}__{self.counter}'

    def init(self, array, base='c'):
        name = self.fresh(base)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, output=None, **attrs):
        output = output or self.fresh(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def tensor(self, value):
        """An ONNX input name for a MIL argument (a variable, or a literal as an fp32 initializer)."""
        if isinstance(value, str):
            if value in self.consts:
                return self.init(self.consts[value].astype(np.float32))
            return value
        return self.init(np.asarray(value.value, dtype=np.float32))

    def matmul_weight(self, x, weight, out):
        """x @ W^T for a MIL linear weight (a const, or a dequantised/cast const)."""
        if isinstance(weight, tuple) and weight[0] == 'int8':
            _, q, scale = weight
            qt = self.init(np.ascontiguousarray(q.T), 'wq')
            st = self.init(scale.astype(np.float32), 'ws')
            zt = self.init(np.zeros(q.shape[0], dtype=np.int8), 'wz')
            if self.form == 'int8':
                w = self.node('DequantizeLinear', [qt, st, zt], axis=1)
                return self.node('MatMul', [x, w], out)
            xq, xs, xz = self.fresh('xq'), self.fresh('xs'), self.fresh('xz')
            self.nodes.append(helper.make_node('DynamicQuantizeLinear', [x], [xq, xs, xz]))
            # MatMulInteger takes uint8 activations with int8 weights; the weight zero point is 0.
            i = self.node('MatMulInteger', [xq, qt, xz, zt])
            f = self.node('Cast', [i], to=TensorProto.FLOAT)
            return self.node('Mul', [f, self.node('Mul', [st, xs])], out)
        if isinstance(weight, tuple) and weight[0] == 'fp16':
            w = self.node('Cast', [self.init(np.ascontiguousarray(weight[1].T), 'wh')], to=TensorProto.FLOAT)
            return self.node('MatMul', [x, w], out)
        return self.node('MatMul', [x, self.init(np.ascontiguousarray(weight.astype(np.float32).T), 'w')], out)

    def weight_of(self, name):
        return self.consts[name] if isinstance(self.consts.get(name), tuple) else self.consts[name]

    def op(self, op, out, args):
        a = args
        if op == 'const':
            return
        if op == 'constexpr_affine_dequantize':
            q = self.consts[a['quantized_data']]
            scale = np.asarray(self.consts[a['scale']], dtype=np.float32)
            self.consts[out] = ('int8', q, scale)
        elif op == 'constexpr_cast':
            self.consts[out] = ('fp16', self.consts[a['source']])
        elif op == 'linear':
            w = self.consts[a['weight']]
            product = self.matmul_weight(a['x'], w, None)
            if 'bias' in a:
                self.node('Add', [product, self.tensor(a['bias'])], out)
            else:
                self.node('Identity', [product], out)
        elif op == 'transpose':
            self.node('Transpose', [a['x']], out, perm=[int(v) for v in a['perm'].value])
        elif op == 'reshape':
            self.node('Reshape', [a['x'], self.init(a['shape'].value.astype(np.int64), 'shape')], out)
        elif op == 'slice_by_index':
            begin, end = a['begin'].value.astype(np.int64), a['end'].value.astype(np.int64)
            axes = np.arange(len(begin), dtype=np.int64)
            self.node('Slice', [a['x'], self.init(begin, 'b'), self.init(end, 'e'), self.init(axes, 'a')], out)
        elif op == 'conv':
            strides = [int(v) for v in a['strides'].value]
            pads = [0] * (2 * len(strides))
            if a.get('pad_type') and a['pad_type'].value == 'custom':
                p = [int(v) for v in a['pad'].value]
                pads = p[0::2] + p[1::2]
            inputs = [a['x'], self.init(self.consts[a['weight']].astype(np.float32), 'k')]
            if 'bias' in a:
                inputs.append(self.init(self.consts[a['bias']].astype(np.float32), 'kb'))
            self.node('Conv', inputs, out, strides=strides, pads=pads, group=int(a['groups'].value),
                      dilations=[int(v) for v in a['dilations'].value])
        elif op in ('relu', 'sigmoid'):
            self.node(op.capitalize(), [a['x']], out)
        elif op == 'silu':
            self.node('Mul', [a['x'], self.node('Sigmoid', [a['x']])], out)
        elif op in ('add', 'mul', 'sub', 'real_div'):
            onnx_op = {'add': 'Add', 'mul': 'Mul', 'sub': 'Sub', 'real_div': 'Div'}[op]
            self.node(onnx_op, [self.tensor(a['x']), self.tensor(a['y'])], out)
        elif op == 'layer_norm':
            self.node('LayerNormalization', [a['x'], self.tensor(a['gamma']), self.tensor(a['beta'])], out,
                      axis=int(a['axes'].value.reshape(-1)[0]), epsilon=float(a['epsilon'].value))
        elif op == 'matmul':
            x, y = a['x'], a['y']
            if y in self.consts:
                y = self.init(self.consts[y].astype(np.float32), 'm')
            if a.get('transpose_x') and bool(a['transpose_x'].value):
                raise ValueError('transpose_x is not used by the encoder')
            if a.get('transpose_y') and bool(a['transpose_y'].value):
                y = self.node('Transpose', [y], perm=[0, 1, 3, 2])
            self.node('MatMul', [x, y], out)
        elif op == 'softmax':
            self.node('Softmax', [a['x']], out, axis=int(a['axis'].value))
        elif op == 'identity':
            self.node('Identity', [a['x']], out)
        else:
            raise ValueError(f'no translation for {op}')


def translate(folder, form):
    with open(os.path.join(folder, 'weights', 'weight.bin'), 'rb') as f:
        weights = f.read()
    with open(os.path.join(folder, 'model.mil')) as f:
        lines = f.read().splitlines()
    statements = []
    for line in lines:
        m = STATEMENT.match(line)
        if not m:
            continue
        _, out, op, args, _, rest = m.groups()
        statements.append((out, op, args, rest))
    # Only what "encoder" depends on (the length arithmetic is left out).
    uses = {}
    for out, op, args, rest in statements:
        uses[out] = set(re.findall(r'= (\w+)\b(?!\()', args)) | set(re.findall(r'[(,]\s*(\w+)\s*(?=[,)])', args))
    needed, stack = set(), ['encoder']
    while stack:
        name = stack.pop()
        if name in needed or name not in uses:
            continue
        needed.add(name)
        stack.extend(uses[name])
    t = Translator(weights, form)
    for out, op, args, rest in statements:
        if out not in needed:
            continue
        if op == 'const':
            t.consts[out] = parse_value(re.search(r'val = (.*)$', rest).group(1), weights).value
            continue
        parsed = {}
        for part in split_top(args):
            key, value = part.split('=', 1)
            parsed[key.strip()] = parse_value(value, weights)
        t.op(op, out, parsed)
    graph = helper.make_graph(t.nodes, 'tdt_encoder', [helper.make_tensor_value_info('mel', TensorProto.FLOAT, None)],
                              [helper.make_tensor_value_info('encoder', TensorProto.FLOAT, None)], t.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid('', 17)])


def main():
    folder, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(folder, 'model.mil')) as f:
        quantised = 'constexpr_affine_dequantize' in f.read()
    for form in (('int8', 'int8dyn') if quantised else ('fp32',)):
        path = os.path.join(out, f'tdt_encoder_{form}.onnx')
        if os.path.exists(path):
            continue
        model = translate(folder, form)
        onnx.save(model, path + '.tmp', save_as_external_data=False)
        os.replace(path + '.tmp', path)
        print(f'wrote {path}', file=sys.stderr)


if __name__ == '__main__':
    main()
